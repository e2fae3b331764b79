// What an upload engine tells its front ends. Every event names the session it belongs to (the
// engine's own counter, 0 when none was started), so a listener can drop what an earlier session
// still sends. The wire's messages (MsCmd) never travel here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/connection/upload_item.h"

namespace orvel {

// Reply types a device sends, and the commands they answer.
enum class DeviceReply : int64_t {
    done = 0,
    breakPoint = 1000,  // upload-file reply: how much of the file the device holds
    fileConfirmed = 1002,
    finished = 1008,
    sessionStarted = 1009,
    accepted = 1010,
    sessionEnded = 1011,
    acknowledged = 10001,
};

using ItemRef = std::shared_ptr<const UploadItem>;

namespace event {

// The producer announced an asset: what all its files weigh together.
struct AssetAnnounced {
    uint64_t session = 0;
    std::string assetId;
    std::string picture;
    int64_t totalBytes = 0;
};

// The sending loop reached the first file of a new asset.
struct AssetStarted {
    uint64_t session = 0;
    std::string assetId;
    std::string picture;
    ItemRef item;
};

// A file could not be measured or opened at listing time: its whole asset is left out. Names
// and path as they are on disk (the images-list name finds the tile); escape them to show them.
struct AssetSkipped {
    uint64_t session = 0;
    std::string assetId;
    std::string picture;
    std::string path;
    std::string reason;  // printable
};

// A transfer starts beyond byte 0: the device already holds `breakPoint` bytes.
struct FileResumed {
    uint64_t session = 0;
    ItemRef item;
    int64_t breakPoint = 0;
};

// Bytes went out since the last progress event; `offset` is where the file stands after them.
// Coalesced: at most a few per second per file, and always one for the last chunk.
struct FileProgress {
    uint64_t session = 0;
    ItemRef item;
    int64_t sent = 0;
    int64_t offset = 0;
};

struct FileConfirmed {
    uint64_t session = 0;
    ItemRef item;
};

// The device holds the whole file already (breakPoint at or beyond its size, or reply 1008).
struct FileAlreadyHeld {
    uint64_t session = 0;
    ItemRef item;
    int64_t breakPoint = 0;      // 0 when the device answered 1008
    bool finishedReply = false;  // the device answered 1008 rather than with a breakPoint
};

// The file was given up: it changed, it read short, the device dropped it.
struct FileFailed {
    uint64_t session = 0;
    ItemRef item;
    std::string path;  // printable
    std::string reason;
};

// A device progress message (types 1003 to 1007) about a queued file; item is null when the file
// is not (or no longer) queued.
struct DeviceProgress {
    uint64_t session = 0;
    int64_t type = 0;
    int64_t fileId = 0;
    ItemRef item;
};

// An upload was asked for while one runs, or without a bound device.
struct SessionRefused {
    uint64_t session = 0;
    std::string reason;
};

// The device acknowledged the session end. complete: every queued item was dealt with.
struct SessionEnded {
    uint64_t session = 0;
    bool complete = false;
};

// The user disconnected, or the engine gave the session up (reason says why when it did).
struct SessionStopped {
    uint64_t session = 0;
    std::string reason;
};

}  // namespace event

using UploadEvent = std::variant<event::AssetAnnounced, event::AssetStarted, event::AssetSkipped,
                                 event::FileResumed, event::FileProgress, event::FileConfirmed,
                                 event::FileAlreadyHeld, event::FileFailed, event::DeviceProgress,
                                 event::SessionRefused, event::SessionEnded, event::SessionStopped>;

inline uint64_t sessionOf(const UploadEvent& e) {
    return std::visit([](const auto& v) { return v.session; }, e);
}

// For std::visit with a set of lambdas.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace orvel
