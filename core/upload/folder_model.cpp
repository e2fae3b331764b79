/*
 * Converts between UTF-8 text and filesystem paths, lists a batch folder's direct subfolders with
 * the regular files in each, and turns the images and videos lists into the ordered assets a
 * session uploads. Subfolder keys are always built by joinPath, so findSubfolderFiles only matches
 * keys made the same way. AssetPlanner walks the videos first, then the pictures that are not
 * video covers, and gives one PlannedAsset per next() call. countAssets applies the same cover
 * rule without building anything, so its count agrees with what planAssets returns. The planner
 * holds references, so its folder and lists must stay alive while next() is called.
 */
#include "core/upload/folder_model.h"

#include <algorithm>

namespace orvel {

namespace fs = std::filesystem;

#ifdef _WIN32
// On Windows the bytes go in as a u8string, so the path reads them as UTF-8 and not in the local
// code page.
std::filesystem::path pathFromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The rvalue gains nothing here: the bytes are copied into a u8string either way.
std::filesystem::path pathFromUtf8(std::string&& text) {
    return pathFromUtf8(static_cast<const std::string&>(text));
}

// u8string gives the path as UTF-8, and its char8_t bytes are copied unchanged into a plain
// string.
std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}
#else
// A path's own bytes are the text: no conversion, and no copy that a move can spare.
std::filesystem::path pathFromUtf8(const std::string& text) {
    return fs::path(text);
}

std::filesystem::path pathFromUtf8(std::string&& text) {
    return fs::path(std::move(text));
}

// native() is already the path's own bytes; a copy of them is returned.
std::string pathToUtf8(const std::filesystem::path& path) {
    return path.native();
}
#endif

std::string pathSeparator() {
    return std::string(1, static_cast<char>(fs::path::preferred_separator));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return folder + pathSeparator() + name;
}

void listFolderInto(const std::string& folder, FolderListing& out,
                    const std::function<bool()>& cancelled) {
    // directory_iterator throws when a folder cannot be listed. Entries are pushed as they are
    // found, so whatever came before the throw stays in out.
    for (const auto& entry : fs::directory_iterator(pathFromUtf8(folder))) {
        // Cancellation is checked before each entry at both depths, so a cancel can stop partway
        // through a subfolder while keeping what was already pushed.
        if (cancelled && cancelled()) return;
        // A link is a link, never what it points to. The entry's own type (known from the listing
        // on most file systems) saves a look at each file.
        if (entry.is_symlink() || !entry.is_directory()) continue;
        // The key is built from the folder text and the entry's file name, not from entry.path(),
        // so it equals what joinPath gives findSubfolderFiles for the same name.
        const std::string subPath = joinPath(folder, pathToUtf8(entry.path().filename()));
        out.subfolderPaths.push_back(subPath);
        std::vector<std::string> names;
        for (const auto& inner : fs::directory_iterator(entry.path())) {
            if (cancelled && cancelled()) return;
            if (!inner.is_symlink() && inner.is_regular_file()) {
                names.push_back(pathToUtf8(inner.path().filename()));
            }
        }
        // A subfolder with no regular files is in subfolderPaths only, so findSubfolderFiles
        // returns null for it.
        if (!names.empty()) out.subfolderFiles.emplace_back(subPath, std::move(names));
    }
}

// A linear scan that compares whole strings; with duplicate keys the first match is returned.
std::vector<std::string>* findSubfolderFiles(SubfolderFiles& files, const std::string& folder,
                                             const std::string& sub) {
    const std::string key = joinPath(folder, sub);
    for (auto& [path, names] : files) {
        if (path == key) return &names;
    }
    return nullptr;
}

const std::vector<std::string>* findSubfolderFiles(const SubfolderFiles& files,
                                                   const std::string& folder,
                                                   const std::string& sub) {
    return findSubfolderFiles(const_cast<SubfolderFiles&>(files), folder, sub);
}

// A plain, case-sensitive substring test: "Video1.jpg" does not count, but "myvideo.jpg" does.
bool containsVideo(const std::string& name) {
    return name.find("video") != std::string::npos;
}

void sortImagesList(std::vector<std::string>& images) {
    // stable_partition keeps the relative order inside both halves: [a, video2, b, video1] becomes
    // [video2, video1, a, b].
    std::stable_partition(images.begin(), images.end(), containsVideo);
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

std::string mapText(const SubfolderFiles& files) {
    std::string out = "{";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) out += ", ";
        out += files[i].first + ": " + listText(files[i].second);
    }
    return out + "}";
}

// Keeps everything before the first dot. "a.b.jpg" gives "a", a name with no dot is returned
// whole, and ".jpg" gives an empty id.
std::string assetIdOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find('.'));
}

// Each call returns at most one asset. It advances video_ until the videos are spent, then
// picture_, and returns nullopt once both are spent.
std::optional<PlannedAsset> AssetPlanner::next() {
    // Built in place: a list of files written as braces would copy every path once more.
    auto add = [&](PlannedAsset& asset, const char* sub, const std::string& fileName,
                   const std::string& name, OrvelAssetType kind) {
        std::string path;
        // Reserves room for the folder, the subfolder, the name and the two separators, each
        // separator one char.
        path.reserve(folder_.size() + std::char_traits<char>::length(sub) + fileName.size() + 2);
        path.append(folder_).append(pathSeparator()).append(sub).append(pathSeparator());
        path.append(fileName);
        // relative always uses '/', while path uses the native separator.
        std::string relative = sub;
        relative.append("/").append(fileName);
        asset.files.push_back(
            PlannedFile{pathFromUtf8(std::move(path)), name, kind, std::move(relative)});
    };
    if (video_ < videos_.size()) {
        const std::string& v = videos_[video_++];
        PlannedAsset asset{assetIdOf(v), {}, {}};
        // A video's cover is taken to be its id plus ".jpg", whatever the images list holds. That
        // one name serves as the file in both the images and thumb subfolders.
        asset.picture = asset.assetId + ".jpg";
        asset.files.reserve(3);
        // The files come in the order video, image, thumb, so files.front() is always the video
        // file.
        add(asset, "videos", v, asset.picture, OrvelAssetType::video);
        add(asset, "images", asset.picture, asset.picture, OrvelAssetType::image);
        add(asset, "thumb", asset.picture, asset.picture, OrvelAssetType::thumbImage);
        return asset;
    }
    while (picture_ < pictures_.size()) {
        const std::string& p = pictures_[picture_++];
        // The cover test only applies when there are videos. With none, a picture whose name
        // contains "video" is an asset of its own, exactly as countAssets counts it.
        if (!videos_.empty() && containsVideo(p)) continue;  // a video's cover, already planned
        PlannedAsset asset{assetIdOf(p), p, {}};
        asset.files.reserve(2);
        add(asset, "images", p, p, OrvelAssetType::image);
        add(asset, "thumb", p, p, OrvelAssetType::thumbImage);
        return asset;
    }
    return std::nullopt;
}

// Uses the same rule as next(). For example, 2 videos and pictures [video_a.jpg, b.jpg] give 2 + 1
// = 3 assets.
size_t countAssets(const std::vector<std::string>& pictures,
                   const std::vector<std::string>& videos) {
    size_t n = videos.size();
    for (const auto& p : pictures)
        if (videos.empty() || !containsVideo(p)) ++n;
    return n;
}

std::vector<PlannedAsset> planAssets(const std::string& folder,
                                     const std::vector<std::string>& pictures,
                                     const std::vector<std::string>& videos) {
    std::vector<PlannedAsset> assets;
    AssetPlanner planner(folder, pictures, videos);
    while (auto asset = planner.next()) assets.push_back(std::move(*asset));
    return assets;
}

}  // namespace orvel
