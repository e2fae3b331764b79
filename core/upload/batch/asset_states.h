// What the grid shows over each tile: the fate of the asset the tile stands for in the current
// upload session, folded from the engine's events, and what the check of the listing found. A
// tile is a name of the images list, or a placeholder for a video whose cover is not there, so
// nothing of the batch is silently left out of the grid. Every event costs O(1): a tile is found
// by its name in a hash map, files are counted per tile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/upload/events.h"

namespace orvel {

enum class TileState { waiting, sending, delivered, alreadyHeld, skipped, failed };
const char* tileStateText(TileState s);

struct TileStatus {
    std::string name;          // the images-list name, or the cover a video is missing
    bool placeholder = false;  // a video without its cover: there is no picture to draw
    TileState state = TileState::waiting;
    std::string reason;         // why it was skipped or failed, printable
    std::string problem;        // what the check of the listing found, printable; empty: nothing
    bool problemSkips = false;  // the upload will leave the asset out for it
    int filesPlanned = 0;       // files the engine sends for the tile's asset(s)
    int filesSettled = 0;       // confirmed, already held or failed in this session
    int filesHeld = 0;          // of them, the device had whole before
    int64_t totalBytes = 0;     // announced in this session
    int64_t doneBytes = 0;      // of whole files
    int64_t fileOffset = 0;     // where the file under way stands

    // Share of the asset's bytes the device holds or was sent; nothing before it was announced.
    std::optional<double> fraction() const;
    // The text for the tooltip: what the check found says why an asset is skipped in the user's
    // words; a failure says its own reason.
    const std::string& note() const {
        return reason.empty() || (!problem.empty() && state != TileState::failed) ? problem
                                                                                  : reason;
    }
};

class AssetStates {
  public:
    // Tiles in the grid's order: the images list, then a placeholder for every video whose cover
    // is not in it. Pure: nothing on disk is looked at.
    void plan(const std::vector<std::string>& images, const std::vector<std::string>& videos);
    void clear();

    // A new session starts: every tile waits again (the check's findings stay). Only events of
    // `session` count; 0 takes the session of the first event that names one.
    void begin(uint64_t session = 0);
    // Folds one event in; true when a tile changed.
    bool apply(const UploadEvent& event);
    // Before a session: an earlier run left the tile's asset whole on the device (a batch that
    // can be resumed). Only a waiting tile takes it; the next begin() lets it go.
    bool markHeld(const std::string& name);
    // A finding of the check for the asset shown by tile `name`; the first one per tile stays.
    bool markProblem(const std::string& name, const std::string& what, bool skips);

    const std::vector<TileStatus>& tiles() const { return tiles_; }
    std::optional<size_t> indexOf(const std::string& name) const;
    // The tile under way, if any.
    std::optional<size_t> sending() const { return sending_; }
    int count(TileState s) const { return counts_[static_cast<size_t>(s)]; }
    uint64_t session() const { return session_; }

  private:
    TileStatus* tileFor(const std::string& name);
    void setState(TileStatus& t, TileState s, const std::string& reason = {});
    // A file of the tile's asset is dealt with; whole assets become delivered or already held.
    void settleFile(TileStatus& t, const ItemRef& item, bool held, bool failed,
                    const std::string& reason);
    bool touch(TileStatus& t);  // the asset is under way

    std::vector<TileStatus> tiles_;
    std::unordered_map<std::string, size_t> byName_;
    std::unordered_set<int64_t> settled_;  // file ids counted once, however often told
    std::array<int, 6> counts_{};
    std::optional<size_t> sending_;
    uint64_t session_ = 0;
};

}  // namespace orvel
