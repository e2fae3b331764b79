/*
 * Turns the shared enumerations into text: display labels in Chinese for asset kinds, and log text
 * in the form "Type.value" for each enumeration. A value outside the enumerators gets an empty
 * label or a "?" value name instead of falling off the switch.
 */
#include "core/base/global.h"

namespace orvel {

std::string_view assetTypeDisplayText(OrvelAssetType t) {
    switch (t) {
        case OrvelAssetType::image:
            return "原图";
        case OrvelAssetType::thumbImage:
            return "缩略图";
        case OrvelAssetType::video:
            return "视频";
    }
    return "";
}

// The argument is not read, since AppModel has one enumerator.
std::string toText(AppModel) {
    return "AppModel.orvel";
}

std::string toText(ConnectStatus v) {
    switch (v) {
        case ConnectStatus::notConnect:
            return "ConnectStatus.notConnect";
        case ConnectStatus::connecting:
            return "ConnectStatus.connecting";
        case ConnectStatus::connected:
            return "ConnectStatus.connected";
    }
    return "ConnectStatus.?";
}

std::string toText(UploadStatus v) {
    switch (v) {
        case UploadStatus::wait:
            return "UploadStatus.wait";
        case UploadStatus::uploading:
            return "UploadStatus.uploading";
        case UploadStatus::end:
            return "UploadStatus.end";
    }
    return "UploadStatus.?";
}

std::string toText(OrvelAssetType v) {
    switch (v) {
        case OrvelAssetType::image:
            return "OrvelAssetType.image";
        case OrvelAssetType::thumbImage:
            return "OrvelAssetType.thumbImage";
        case OrvelAssetType::video:
            return "OrvelAssetType.video";
    }
    return "OrvelAssetType.?";
}

}  // namespace orvel
