// A batch folder as both front ends list it (its direct subfolders, the files in each, the images
// list in the media grid's order and the videos list), and the check of what an upload of it
// would send and leave out, without any network.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/upload/folder_model.h"

namespace orvel {

using FolderLister = std::function<void(const std::string& folder, FolderListing& out,
                                        const std::function<bool()>& cancelled)>;

struct BatchListing {
    std::string folder;
    bool exists = false;  // a directory was there to list
    FolderListing listing;
    // The listing failed part-way: what was gathered before stays in `listing`.
    std::exception_ptr error;
    std::string errorText;  // printable

    bool usable() const { return exists && !error; }
    // The entries under folder + separator + "images" / "videos", matched exactly.
    const std::vector<std::string>* images() const;
    const std::vector<std::string>* videos() const;
    // Why an upload of it cannot start (no folder, listing failed, nothing to send); empty when
    // it can. Names and texts printable.
    std::string problem() const;
};

// Lists the folder, links never followed, and sorts its images list as the grid shows it.
// Blocking: run it off the UI thread. `cancelled` is asked before every entry.
BatchListing listBatch(const std::string& folder, const std::function<bool()>& cancelled = {},
                       const FolderLister& lister = {});

// What an upload of a listed batch would do, file by file, as the engine will open the files.
struct BatchCheck {
    struct Problem {
        std::string path;  // UTF-8, as listed
        std::string what;  // "missing thumbnail", "empty file", ...
        // The engine leaves the whole asset out for it (an empty file is still sent).
        bool skipsAsset = false;
        std::string picture;  // the images-list name that shows the asset
    };
    int64_t assets = 0, files = 0;
    int64_t bytes = 0;          // of the files that can be sent
    int64_t skippedAssets = 0;  // assets the engine would leave out
    std::vector<Problem> problems;
    bool complete() const { return problems.empty(); }
};

// Blocking (it opens every file): run it off the UI thread. `cancelled` is asked before every
// asset; a cancelled check stops there with what it found so far.
BatchCheck checkBatch(const std::string& folder, const std::vector<std::string>& images,
                      const std::vector<std::string>& videos,
                      const std::function<bool()>& cancelled = {});

}  // namespace orvel
