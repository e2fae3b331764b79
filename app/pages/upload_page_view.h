// `UploadPage`: draws `_UploadPageState` with ImGui every frame. Drawing only reads the state;
// clicks become calls of the state's operations. No I/O here apart from asking the engine for
// textures (decoded on its worker threads).
#pragma once

#include <string>
#include <unordered_map>

#include "app/pages/upload_page.h"
#include "orvel/app_host.h"

namespace orvel {

class UploadPage {
public:
    UploadPage(AppHost& host, _UploadPageState& state);

    // The screen frame: title bar and body.
    void build();

private:
    void _buildLoginView();
    void _buildConnectedView();
    void _buildConnectionInfo();
    void _buildMediaGrid(float height);
    void _buildMediaTile(const std::string& name, ImVec2 min, float size);
    void _buildUploadStatus();
    void _buildPreview(float height);
    void _buildActionButtons();
    // Width over height of a picture, read from its header once.
    float _aspect(const std::string& path);

    AppHost& _host;
    _UploadPageState& _state;
    std::unordered_map<std::string, float> _aspects;
};

}  // namespace orvel
