// `UploadPage`: draws `UploadPageState` with ImGui every frame. Drawing only reads the state;
// clicks become calls of the state's operations. No I/O here apart from asking the engine for
// textures (decoded on its worker threads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "app/pages/scroll_follower.h"
#include "app/pages/upload_page.h"
#include "app/pages/worker.h"
#include "orvel/app_host.h"

namespace orvel {

class UploadPage {
  public:
    UploadPage(AppHost& host, UploadPageState& state);
    ~UploadPage();
    UploadPage(const UploadPage&) = delete;
    UploadPage& operator=(const UploadPage&) = delete;

    // The screen frame: title bar and body.
    void build();

  private:
    void _buildLoginView();
    void _buildConnectedView();
    void _buildConnectionInfo();
    void _buildMediaGrid(float height);
    // `status` is null when the tiles were not laid out (a listing that failed part-way).
    void _buildMediaTile(const std::string& name, const TileStatus* status, ImVec2 min, float size);
    void _drawTileMark(const TileStatus& status, ImVec2 min, float size);
    void _buildUploadStatus();
    void _buildPreview(float height);
    void _buildActionButtons();
    // Width over height of a picture, read from its header once on the worker; nothing until
    // it is known.
    std::optional<float> _aspect(const std::string& path);

    AppHost& _host;
    UploadPageState& _state;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::unordered_map<std::string, float> _aspects;
    std::unordered_set<std::string> _aspectsAsked;
    ScrollFollower _follower;
    Worker _worker;  // last: stops before the rest goes
};

}  // namespace orvel
