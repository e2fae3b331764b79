#include "core/connection/upload_item.h"

namespace orvel {

namespace {

// A JSON string as jsonToWire writes it. Names are nearly always plain ASCII, which is copied as
// it is; anything else goes through the JSON library, so escapes and the refusal of text that is
// not UTF-8 stay exactly its own.
void appendJsonString(std::string& out, const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
            out += jsonToWire(Json(text));
            return;
        }
    }
    out.push_back('"');
    out += text;
    out.push_back('"');
}

}  // namespace

MsCmdPtr getUploadProtocolBin(const std::string& assetId, const std::filesystem::path& /*file*/,
                              const std::string& timestamp, int64_t fileSize,
                              const std::string& sessionId, OrvelAssetType assetKind) {
    // The map {filename, fileSize, timestamp, type, fileId, assetId, sessionId} in that order,
    // written straight to its wire form: one of these goes out for every file of a batch.
    const int64_t id = nextCmdId();
    std::string text;
    text.reserve(160 + timestamp.size() * 2 + assetId.size() + sessionId.size());
    text += "{\"filename\":";
    appendJsonString(text, timestamp + (assetKind == OrvelAssetType::video ? ".mp4" : ".jpg"));
    text += ",\"fileSize\":";
    text += std::to_string(fileSize);
    text += ",\"timestamp\":";
    appendJsonString(text, timestamp);
    text += ",\"type\":";
    text += std::to_string(assetTypeCode(assetKind));
    text += ",\"fileId\":";
    text += std::to_string(id);
    text += ",\"assetId\":";
    appendJsonString(text, assetId);
    text += ",\"sessionId\":";
    appendJsonString(text, sessionId);
    text += '}';
    return std::make_shared<MsCmd>(1000, "", id, Bytes(text.begin(), text.end()));
}

}  // namespace orvel
