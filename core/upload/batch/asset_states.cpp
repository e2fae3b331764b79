/*
 * Folds the upload engine's events into one state per grid tile. plan builds the tiles from the
 * images list and the engine's asset plan, begin resets the per-session fields and picks the
 * session that counts, and apply routes each event through touch, settleFile and setState. Outside
 * begin, every state change goes through setState, which keeps counts_ and sending_ in step with
 * the tiles; a change made any other way would leave the per-state counts wrong. settled_ makes a
 * file id count once per session however often it is reported.
 */
#include "core/upload/batch/asset_states.h"

#include <algorithm>

#include "core/upload/folder_model.h"

namespace orvel {

const char* tileStateText(TileState s) {
    switch (s) {
        case TileState::waiting:
            return "waiting";
        case TileState::sending:
            return "sending";
        case TileState::delivered:
            return "delivered";
        case TileState::alreadyHeld:
            return "already on the device";
        case TileState::skipped:
            return "skipped";
        case TileState::failed:
            return "failed";
    }
    // Reached only for a value outside the enumerators, which then reads as waiting.
    return "waiting";
}

// doneBytes holds the whole files settled so far and fileOffset the position in the file under
// way. With totalBytes 1000, doneBytes 600 and fileOffset 250 the result is 0.85. The clamp keeps
// offsets that run past the announced total at 1.0.
std::optional<double> TileStatus::fraction() const {
    if (totalBytes <= 0) return std::nullopt;
    return std::clamp(static_cast<double>(doneBytes + fileOffset) / static_cast<double>(totalBytes),
                      0.0, 1.0);
}

void AssetStates::clear() {
    tiles_.clear();
    byName_.clear();
    settled_.clear();
    counts_ = {};
    sending_.reset();
    // Session 0 lets the next begin, or the first event that names a session, choose it.
    session_ = 0;
}

void AssetStates::plan(const std::vector<std::string>& images,
                       const std::vector<std::string>& videos) {
    clear();
    tiles_.reserve(images.size());
    for (const auto& name : images) {
        // A name listed twice keeps only its first tile; byName_ maps each name to its index in
        // tiles_.
        if (!byName_.emplace(name, tiles_.size()).second) continue;
        tiles_.emplace_back().name = name;
    }
    // The engine's own plan, so the files counted per tile are the files it will send. A cover
    // whose name lacks "video" is planned twice (as the video's and as a picture): its tile
    // waits for both.
    const std::string noFolder;  // the planner keeps a reference
    AssetPlanner planner(noFolder, images, videos);
    while (auto asset = planner.next()) {
        // emplace returns the existing index when the picture already has a tile, so a picture
        // planned twice adds both file counts to one tile: a cover planned with its video (2
        // files) and as a picture (1 file) waits for 3.
        auto [it, added] = byName_.emplace(asset->picture, tiles_.size());
        if (added) {
            auto& t = tiles_.emplace_back();
            t.name = asset->picture;
            t.placeholder = true;
        }
        tiles_[it->second].filesPlanned += static_cast<int>(asset->files.size());
    }
    // After clear every other count is zero, so all tiles start as waiting.
    counts_[static_cast<size_t>(TileState::waiting)] = static_cast<int>(tiles_.size());
}

// Only per-session fields are reset; name, placeholder, filesPlanned and the check's problem stay.
// Marks made by markHeld are undone here.
void AssetStates::begin(uint64_t session) {
    session_ = session;
    settled_.clear();
    sending_.reset();
    counts_ = {};
    counts_[static_cast<size_t>(TileState::waiting)] = static_cast<int>(tiles_.size());
    for (auto& t : tiles_) {
        t.state = TileState::waiting;
        t.reason.clear();
        t.filesSettled = t.filesHeld = 0;
        t.totalBytes = t.doneBytes = t.fileOffset = 0;
    }
}

bool AssetStates::markHeld(const std::string& name) {
    TileStatus* t = tileFor(name);
    // Only a waiting tile can take the mark, so it never overrides a state reached during a
    // session.
    if (!t || t->state != TileState::waiting) return false;
    setState(*t, TileState::alreadyHeld);
    return true;
}

std::optional<size_t> AssetStates::indexOf(const std::string& name) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return it->second;
}

TileStatus* AssetStates::tileFor(const std::string& name) {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &tiles_[it->second];
}

// The tile's count moves from its old state to the new one, and the first non-empty reason is
// kept. The index is taken by pointer difference, so t must be an element of tiles_. Only one
// index is tracked: a second tile entering sending replaces the first.
void AssetStates::setState(TileStatus& t, TileState s, const std::string& reason) {
    --counts_[static_cast<size_t>(t.state)];
    ++counts_[static_cast<size_t>(s)];
    t.state = s;
    if (!reason.empty() && t.reason.empty()) t.reason = reason;
    const size_t index = static_cast<size_t>(&t - tiles_.data());
    if (s == TileState::sending)
        sending_ = index;
    else if (sending_ == index)
        sending_.reset();
}

bool AssetStates::touch(TileStatus& t) {
    // A skipped or failed asset keeps its mark; a finished one does not start again.
    if (t.state != TileState::waiting) return t.state == TileState::sending;
    setState(t, TileState::sending);
    return true;
}

void AssetStates::settleFile(TileStatus& t, const ItemRef& item, bool held, bool failed,
                             const std::string& reason) {
    // A file id already settled in this session is ignored. An item without a reference is not
    // deduplicated and counts every time.
    if (item && !settled_.insert(item->fileId).second) return;
    ++t.filesSettled;
    if (held) ++t.filesHeld;
    if (!failed && item) t.doneBytes += item->fileSize;
    // The file's bytes are now in doneBytes, so the offset starts over for the next file.
    t.fileOffset = 0;
    if (failed) {
        // A failed tile can no longer be touched, so the files still to come never complete it.
        if (t.state != TileState::skipped) setState(t, TileState::failed, reason);
        return;
    }
    touch(t);
    // touch first moves a waiting tile to sending, so a one-file asset can go waiting, sending,
    // then settled in one call. With 2 files planned, 2 held gives alreadyHeld; 1 held and 1
    // confirmed gives delivered.
    if (t.state == TileState::sending && t.filesSettled >= t.filesPlanned)
        setState(t, t.filesHeld == t.filesSettled ? TileState::alreadyHeld : TileState::delivered);
}

bool AssetStates::apply(const UploadEvent& event) {
    const uint64_t s = sessionOf(event);
    // Before a session is known, events naming none are dropped. Afterwards, events of any other
    // session are dropped.
    if (session_ == 0) {
        if (s == 0) return false;
        session_ = s;
    } else if (s != session_) {
        return false;
    }
    auto itemTile = [&](const ItemRef& item) { return item ? tileFor(item->picture) : nullptr; };
    return std::visit(Overloaded{
                          [&](const event::AssetAnnounced& e) {
                              TileStatus* t = tileFor(e.picture);
                              if (!t) return false;
                              // Announcements add up, so a tile planned for two assets collects
                              // both totals.
                              t->totalBytes += e.totalBytes;
                              return true;
                          },
                          [&](const event::AssetStarted& e) {
                              // An event with an item is matched by the item's picture, otherwise
                              // by the event's own picture.
                              TileStatus* t = e.item ? itemTile(e.item) : tileFor(e.picture);
                              return t && touch(*t);
                          },
                          [&](const event::AssetSkipped& e) {
                              TileStatus* t = tileFor(e.picture);
                              // A repeated skip report changes nothing and returns false.
                              if (!t || t->state == TileState::skipped) return false;
                              setState(*t, TileState::skipped, e.reason);
                              return true;
                          },
                          [&](const event::FileResumed& e) {
                              TileStatus* t = itemTile(e.item);
                              if (!t || !touch(*t)) return false;
                              t->fileOffset = e.breakPoint;
                              return true;
                          },
                          [&](const event::FileProgress& e) {
                              TileStatus* t = itemTile(e.item);
                              if (!t || !touch(*t)) return false;
                              t->fileOffset = e.offset;
                              return true;
                          },
                          [&](const event::FileConfirmed& e) {
                              TileStatus* t = itemTile(e.item);
                              if (!t) return false;
                              settleFile(*t, e.item, false, false, {});
                              return true;
                          },
                          [&](const event::FileAlreadyHeld& e) {
                              TileStatus* t = itemTile(e.item);
                              if (!t) return false;
                              settleFile(*t, e.item, true, false, {});
                              return true;
                          },
                          [&](const event::FileFailed& e) {
                              TileStatus* t = itemTile(e.item);
                              if (!t) return false;
                              settleFile(*t, e.item, false, true, e.reason);
                              return true;
                          },
                          [&](const event::DeviceProgress&) { return false; },
                          [&](const auto&) {
                              // The session is over however it ended: what was under way waits for
                              // the next.
                              if (!sending_) return false;
                              // Only the tile recorded in sending_ goes back to waiting; its
                              // doneBytes and filesSettled stay until the next begin.
                              TileStatus& t = tiles_[*sending_];
                              t.fileOffset = 0;
                              setState(t, TileState::waiting);
                              return true;
                          },
                      },
                      event);
}

bool AssetStates::markProblem(const std::string& name, const std::string& what, bool skips) {
    TileStatus* t = tileFor(name);
    // A name with no tile returns false, as does a tile that already holds a finding.
    if (!t || !t->problem.empty()) return false;
    t->problem = what;
    t->problemSkips = skips;
    return true;
}

}  // namespace orvel
