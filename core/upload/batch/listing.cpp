/*
 * Lists a batch folder and checks what an upload of it would send. listBatch checks that the
 * folder is a directory, fills the listing through the given lister or listFolderInto, records any
 * exception instead of throwing it, and sorts the images list; BatchListing reads that listing
 * back. checkBatch walks the planner's assets, measures each file, records a Problem for each bad
 * one, then reports images no asset shows.
 */
#include "core/upload/batch/listing.h"

#include <filesystem>
#include <unordered_set>

#include "core/base/printable.h"
#include "core/protocol/utf8.h"
#include "core/upload/file_reader.h"

namespace orvel {

const std::vector<std::string>* BatchListing::images() const {
    return findSubfolderFiles(listing.subfolderFiles, folder, "images");
}

const std::vector<std::string>* BatchListing::videos() const {
    return findSubfolderFiles(listing.subfolderFiles, folder, "videos");
}

std::string BatchListing::problem() const {
    // Checks go in order: existence, then the listing error, then an empty batch.
    if (!exists) return "the folder '" + printable(folder) + "' does not exist or is not a folder";
    if (error) return "cannot list the folder '" + printable(folder) + "': " + errorText;
    const auto* pictures = images();
    const auto* movies = videos();
    // A missing subfolder counts as empty; one non-empty list is enough.
    if ((!pictures || pictures->empty()) && (!movies || movies->empty())) {
        return "the folder '" + printable(folder) +
               "' has no pictures in 'images' and no videos in 'videos'";
    }
    return {};
}

BatchListing listBatch(const std::string& folder, const std::function<bool()>& cancelled,
                       const FolderLister& lister) {
    BatchListing out;
    out.folder = folder;
    std::error_code ec;
    // The error_code overload turns failures into "not a directory" instead of throwing.
    out.exists = std::filesystem::is_directory(pathFromUtf8(folder), ec);
    // A cancel here returns with exists true and an empty listing, which problem() reports as
    // nothing to send.
    if (!out.exists || (cancelled && cancelled())) return out;
    try {
        if (lister)
            lister(folder, out.listing, cancelled);
        else
            listFolderInto(folder, out.listing, cancelled);
    } catch (const std::exception& e) {
        out.error = std::current_exception();
        out.errorText = printable(e.what());
    } catch (...) {
        out.error = std::current_exception();
        out.errorText = "unknown error";
    }
    // The list is sorted even after an error or a cancel, so a partial images list still follows
    // the grid's order.
    if (auto* pictures = findSubfolderFiles(out.listing.subfolderFiles, folder, "images"))
        sortImagesList(*pictures);
    return out;
}

namespace {

const char* missingWhat(const PlannedAsset& asset, const PlannedFile& file) {
    switch (file.kind) {
        case OrvelAssetType::video:
            return "missing video";
        case OrvelAssetType::thumbImage:
            return "missing thumbnail";
        case OrvelAssetType::image:
            break;
    }
    // Relies on the asset having at least one file; an image counts as a cover when the asset's
    // first file is a video.
    const bool isVideoAsset = asset.files.front().kind == OrvelAssetType::video;
    return isVideoAsset ? "missing cover picture" : "missing picture";
}

}  // namespace

BatchCheck checkBatch(const std::string& folder, const std::vector<std::string>& images,
                      const std::vector<std::string>& videos,
                      const std::function<bool()>& cancelled) {
    BatchCheck check;
    const auto root = pathFromUtf8(folder);
    AssetPlanner planner(folder, images, videos);
    std::unordered_set<std::string> shown;  // pictures some asset is shown by
    bool stopped = false;
    while (auto asset = planner.next()) {
        // stopped skips the cover pass below, because with an incomplete shown set every unvisited
        // picture would read as a cover without its video.
        if (cancelled && cancelled()) {
            stopped = true;
            break;
        }
        shown.insert(asset->picture);
        ++check.assets;
        bool skipped = false;
        for (const auto& f : asset->files) {
            ++check.files;
            const std::string path = pathToUtf8(f.path);
            std::string what;
            bool skips = true;
            // Checked as the upload opens it: a link or anything but a regular file is a problem.
            const auto m = measureBatchFile(root, f.path);
            // A bad name wins over every other finding; such a file's bytes are not counted.
            if (!isStrictUtf8(f.name) || !isStrictUtf8(pathToUtf8(f.path.filename()))) {
                what = "the file name is not valid UTF-8";
            } else if (m.problem == FileProblem::missing) {
                what = missingWhat(*asset, f);
            } else if (!m.identity) {
                what = m.reason;
            } else {
                // An empty file still counts in bytes and is the only finding that does not skip
                // the asset.
                check.bytes += m.identity->size;
                if (m.identity->size == 0) {
                    what = "empty file";
                    skips = false;
                }
            }
            if (!what.empty()) {
                check.problems.push_back({path, what, skips, asset->picture});
                skipped = skipped || skips;
            }
        }
        // An asset with several skipping problems is counted once.
        if (skipped) check.skippedAssets += 1;
    }
    // A video's cover whose video is not there belongs to no asset: nothing sends it.
    for (size_t i = 0; !stopped && i < images.size(); ++i) {
        if (shown.count(images[i]) != 0) continue;
        const auto path = root / "images" / pathFromUtf8(images[i]);
        check.problems.push_back({pathToUtf8(path), "cover without its video", false, images[i]});
    }
    return check;
}

}  // namespace orvel
