// One queued message of an upload session, with what the sender needs about its local file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/global.h"
#include "core/connection/enum_obj.h"
#include "core/protocol/mscmd.h"

namespace orvel {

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
    std::string picture;     // the images-list name that shows the item's asset
};

using UploadItemPtr = std::shared_ptr<UploadItem>;

// The upload-file message (type 1000) announcing one file; takes one id from nextCmdId.
MsCmdPtr getUploadProtocolBin(const std::string& assetId, const std::filesystem::path& file,
                              const std::string& timestamp, int64_t fileSize,
                              const std::string& sessionId, OrvelAssetType assetKind);

}  // namespace orvel
