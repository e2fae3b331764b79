// The prepared batch folder as the screen and the front end both see it: its direct subfolders,
// the files in each, the images list (videos' covers first) and the videos list, and the assets an
// upload session will send.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/global.h"

namespace orvel {

// Native separator as text: subfolder keys are the folder path, the separator and the name.
std::string pathSeparator();
std::string joinPath(const std::string& folder, const std::string& name);

// Insertion-ordered map from a subfolder path to the names of the files directly inside it.
using SubfolderFiles = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct FolderListing {
    std::vector<std::string> subfolderPaths;
    SubfolderFiles subfolderFiles;
};

// Lists the folder's direct subfolders and, for each, the files directly inside (links and
// directories skipped, nothing followed). Throws std::filesystem::filesystem_error when a listing
// fails; what was gathered before stays in `out`. `cancelled`, when given, is asked before every
// entry: a listing nobody waits for any more stops early (run it off the UI thread).
void listFolderInto(const std::string& folder, FolderListing& out,
                    const std::function<bool()>& cancelled = {});

// The entry of subfolderFiles under folder + separator + sub, matched exactly (letter case too).
std::vector<std::string>* findSubfolderFiles(SubfolderFiles& files, const std::string& folder,
                                             const std::string& sub);
const std::vector<std::string>* findSubfolderFiles(const SubfolderFiles& files,
                                                   const std::string& folder,
                                                   const std::string& sub);

bool containsVideo(const std::string& name);
// Names containing "video" first (the covers of videos), the rest after; in place.
void sortImagesList(std::vector<std::string>& images);

// Log forms: "[a, b]" and "{key: [a, b], key2: [c]}".
std::string listText(const std::vector<std::string>& items);
std::string mapText(const SubfolderFiles& files);

std::string assetIdOf(const std::string& fileName);

struct PlannedFile {
    std::filesystem::path path;
    std::string name;  // name on the upload item: the asset's picture (or cover) name
    OrvelAssetType kind;
    std::string relative;  // "<subfolder>/<file name>", '/'-separated on every platform
};

struct PlannedAsset {
    std::string assetId;
    std::string picture;  // the images-list name that shows this asset
    std::vector<PlannedFile> files;
};

// The assets in the order a session sends them: every video (with its cover and the cover's
// thumbnail), then every picture that is not a video's cover, each with its thumbnail. One at a
// time, so a batch of 50,000 files is never planned in memory all at once. The lists must outlive
// the planner.
class AssetPlanner {
  public:
    AssetPlanner(const std::string& folder, const std::vector<std::string>& pictures,
                 const std::vector<std::string>& videos)
        : folder_(folder), pictures_(pictures), videos_(videos) {}
    std::optional<PlannedAsset> next();

  private:
    const std::string& folder_;
    const std::vector<std::string>& pictures_;
    const std::vector<std::string>& videos_;
    size_t video_ = 0, picture_ = 0;
};

// How many assets the planner gives for these lists, without planning them.
size_t countAssets(const std::vector<std::string>& pictures,
                   const std::vector<std::string>& videos);

// All of them at once.
std::vector<PlannedAsset> planAssets(const std::string& folder,
                                     const std::vector<std::string>& pictures,
                                     const std::vector<std::string>& videos);

// UTF-8 text <-> path, the same on every platform.
std::filesystem::path pathFromUtf8(const std::string& text);
std::filesystem::path pathFromUtf8(std::string&& text);
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace orvel
