// One queued message of an upload session, with what the sender needs about its local file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/global.h"
#include "core/connection/enum_obj.h"
#include "core/protocol/mscmd.h"

namespace orvel {

class PreparedFile;

// What was measured of a local file; a file that no longer matches is not the file announced.
struct FileIdentity {
    int64_t size = 0;
    int64_t modified = 0;  // modification time in the platform's finest unit
    uint64_t volume = 0;
    uint64_t index = 0;  // inode or file id
    bool operator==(const FileIdentity&) const = default;
};

struct UploadItem {
    std::optional<std::filesystem::path> filePath;  // absent for session commands
    int64_t fileId = 0;
    ItemStatus status = ItemStatus::ok;  // the only field that changes after creation
    int64_t fileSize = 0;
    MsCmdPtr msCmd;
    std::string assetId;
    std::string fileName;  // the asset's timestamp: the file's name on the device
    // What the screen and the front end show for an item; not part of the protocol.
    OrvelAssetType kind = OrvelAssetType::image;
    std::string picture;  // the images-list name that shows the item's asset
    // The batch folder the file lies in: no link below it is followed. Empty: the file's folder.
    std::filesystem::path batchFolder;
    // What was measured when queued; absent, the first opening records it.
    std::optional<FileIdentity> measured;
    // A small file's content, read for this turn while its command is in flight; a transfer from
    // byte 0 sends it instead of reading the file again.
    std::shared_ptr<PreparedFile> prepared;
    // A small file's content as read with its measuring (frame header room first): its first turn
    // sends it once the file is found unchanged, instead of reading the file again.
    std::shared_ptr<std::vector<uint8_t>> content;
};

using UploadItemPtr = std::shared_ptr<UploadItem>;

// The upload-file message (type 1000) announcing one file; takes one id from nextCmdId.
MsCmdPtr getUploadProtocolBin(const std::string& assetId, const std::filesystem::path& file,
                              const std::string& timestamp, int64_t fileSize,
                              const std::string& sessionId, OrvelAssetType assetKind);

}  // namespace orvel
