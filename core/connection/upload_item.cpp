#include "core/connection/upload_item.h"

namespace orvel {

MsCmdPtr getUploadProtocolBin(const std::string& assetId, const std::filesystem::path& /*file*/,
                              const std::string& timestamp, int64_t fileSize,
                              const std::string& sessionId, OrvelAssetType assetKind) {
    Json map = Json::object();
    map["filename"] = timestamp + (assetKind == OrvelAssetType::video ? ".mp4" : ".jpg");
    map["fileSize"] = fileSize;
    map["timestamp"] = timestamp;
    map["type"] = assetTypeCode(assetKind);
    const int64_t id = nextCmdId();
    map["fileId"] = id;
    map["assetId"] = assetId;
    map["sessionId"] = sessionId;
    return MsCmd::fromMap(1000, id, map);
}

}  // namespace orvel
