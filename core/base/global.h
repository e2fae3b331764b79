// Global settings and the enumerations shared across the application.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvel {

enum class AppModel { orvel };

struct Global {
    // The product variant, fixed for the whole run.
    static constexpr AppModel appModel = AppModel::orvel;
};

enum class ConnectStatus { notConnect, connecting, connected };
enum class UploadStatus { wait, uploading, end };  // order matters: the status view relies on it
enum class OrvelAssetType { image, thumbImage, video };

// Integer code written into the upload-file message ("type"); 2 belongs to no kind.
constexpr int assetTypeCode(OrvelAssetType t) {
    switch (t) {
        case OrvelAssetType::image:
            return 0;
        case OrvelAssetType::thumbImage:
            return 1;
        case OrvelAssetType::video:
            return 3;
    }
    return 0;
}

std::string_view assetTypeDisplayText(OrvelAssetType t);

// Log forms: type name, ".", value name.
std::string toText(AppModel v);
std::string toText(ConnectStatus v);
std::string toText(UploadStatus v);
std::string toText(OrvelAssetType v);

}  // namespace orvel
