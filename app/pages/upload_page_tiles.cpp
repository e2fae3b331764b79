// The upload screen's grid as the map of the batch: the check of a chosen folder marks the tiles
// that will be left out, and folders dropped on the window are chosen as if picked.
#include <filesystem>
#include <map>
#include <unordered_set>

#include "app/pages/upload_page.h"
#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/upload/utils.h"

namespace orvel {

// Turns a check's problem string into screen text; a string outside the table becomes the
// unreadable text with the raw string, passed through printable, in parentheses. For example
// "missing video" gives texts::missingVideo, and any other string x gives texts::unreadable + "
// (x)".
std::string problemText(const std::string& what) {
    // Built once, on the first call; a function-local static is initialised thread-safely under
    // C++11.
    static const std::map<std::string, const char*> known{
        {"missing thumbnail", texts::missingThumbnail},
        {"missing cover picture", texts::missingCover},
        {"cover without its video", texts::coverWithoutVideo},
        {"missing picture", texts::missingPicture},
        {"missing video", texts::missingVideo},
        {"empty file", texts::emptyFile},
        {"the file name is not valid UTF-8", texts::badName},
    };
    auto it = known.find(what);
    if (it != known.end()) return it->second;
    return std::string(texts::unreadable) + " (" + printable(what) + ")";
}

// Returns an empty string when no problem skips an asset, and _onChecked then shows no summary at
// all.
std::string skipSummary(const BatchCheck& check) {
    // One count per asset, under the first reason that leaves it out, reasons in order of
    // appearance.
    std::vector<std::pair<std::string, int>> groups;
    std::unordered_set<std::string> counted;
    for (const auto& p : check.problems) {
        // Problems that do not skip are ignored, and insert returns false for a picture that is
        // already counted. So a picture with two skipping problems counts once, under whichever
        // problem came first.
        if (!p.skipsAsset || !counted.insert(p.picture).second) continue;
        const std::string text = problemText(p.what);
        // rfind at position 0 is a starts-with test: every fallback text falls into one unreadable
        // group, whatever its parenthesised detail.
        const std::string label = text.rfind(texts::unreadable, 0) == 0 ? texts::unreadable : text;
        // A linear search is enough, since only the seven table texts plus the unreadable label
        // can appear as groups.
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == label; });
        if (it == groups.end())
            groups.emplace_back(label, 1);
        else
            ++it->second;
    }
    if (groups.empty()) return {};
    std::string line;
    for (const auto& [label, n] : groups) {
        // Groups are joined by a full-width comma, e.g. {missing video: 2, empty file: 1} gives
        // "2"+assetsCount+missingVideo+"，1"+assetsCount+emptyFile, followed by willBeSkipped.
        if (!line.empty()) line += "，";
        line += std::to_string(n) + texts::assetsCount + label;
    }
    return line + texts::willBeSkipped;
}

// Lays out the tiles from the current lists on the UI thread, marks orphan covers, then runs the
// folder check on the worker. generation ties the check's answer to the listing it was made for.
void UploadPageState::_planTiles(uint64_t generation) {
    static const std::vector<std::string> none;
    const auto* images = imagesList();
    const auto* videos = videosList();
    _tiles.plan(images ? *images : none, videos ? *videos : none);
    // A video's cover whose video is not there is in no asset: the upload passes it by.
    for (const auto& t : _tiles.tiles())
        if (t.filesPlanned == 0) _tiles.markProblem(t.name, texts::coverWithoutVideo, true);
    // With neither list there is nothing to check, so the worker gets no job and _checking is left
    // alone.
    if (!images && !videos) return;
    _checking = true;
    auto& loop = eventLoop();
    // The folder and both lists are copied into the job, so the worker never reads page state
    // while the UI thread changes it.
    _worker->post([this, alive = _alive, &loop, folder = _folderPath,
                   pictures = images ? *images : none, movies = videos ? *videos : none, generation,
                   current = _listGeneration] {
        // A newer listing bumps _listGeneration, which lets checkBatch stop early; the same test
        // afterwards drops a stale result without posting it.
        auto cancelled = [&current, generation] { return current->load() != generation; };
        auto check = std::make_shared<BatchCheck>(checkBatch(folder, pictures, movies, cancelled));
        if (cancelled()) return;
        asio::post(loop, [this, alive, generation, check] {
            // Tested again on the loop, because the page may have gone or the listing changed
            // between the post and its run.
            if (*alive && generation == _listGeneration->load()) _onChecked(*check);
        });
    });
}

// Marks each problem on its tile and collects the texts of the calls that return true for
// addGlyphs. When anything is skipped it logs the summary, registers its glyphs and shows it in
// the bar for six seconds.
void UploadPageState::_onChecked(const BatchCheck& check) {
    _checking = false;
    std::string glyphs;
    for (const auto& p : check.problems) {
        const std::string text = problemText(p.what);
        if (_tiles.markProblem(p.picture, text, p.skipsAsset)) glyphs += text;
    }
    const std::string summary = skipSummary(check);
    if (!summary.empty()) {
        logPrint("文件夹检查: " + summary);
        // The summary's characters are handed to addGlyphs before the bar is asked to draw them.
        _host.addGlyphs(summary);
        _host.showMessageBar(summary, std::chrono::seconds(6));
    }
    if (!glyphs.empty()) _host.addGlyphs(glyphs);
    _host.redraw();
}

// Empty until the upload status is end and there are tiles. After that, e.g. 10 delivered, 2 held,
// 1 skipped and 0 failed read countDelivered+"10 · "+countHeld+"2 · "+countSkipped+"1 ·
// "+countFailed+"0".
std::string UploadPageState::finishedCountsText() const {
    if (_uploadStatus.get() != UploadStatus::end || _tiles.tiles().empty()) return {};
    auto n = [&](TileState s) { return std::to_string(_tiles.count(s)); };
    return texts::countDelivered + n(TileState::delivered) + " · " + texts::countHeld +
           n(TileState::alreadyHeld) + " · " + texts::countSkipped + n(TileState::skipped) + " · " +
           texts::countFailed + n(TileState::failed);
}

// Cheap refusals run on the loop first, in order: no paths (silent), not connected, busy, more
// than one path. Only a single path reaches the worker.
void UploadPageState::_dropPaths(std::vector<std::string> paths) {
    if (paths.empty()) return;
    if (_connectStatus != ConnectStatus::connected) {
        showMessageBar(texts::dropConnectFirst);
        return;
    }
    // Busy is checked here and again once the worker answers, since a session may start in
    // between.
    if (_uploadActive || Utils::sessionRunning()) {
        showMessageBar(texts::uploadBusy);
        return;
    }
    if (paths.size() != 1) {
        showMessageBar(texts::dropOneFolder);
        return;
    }
    // Whether it is a folder is asked on the worker: a slow share must not hold up a frame.
    auto& loop = eventLoop();
    _worker->post([this, alive = _alive, &loop, path = std::move(paths.front())] {
        std::error_code ec;
        // The error_code overload reports a missing or inaccessible path as false instead of
        // throwing, so such a path is treated as not a folder.
        const bool folder = std::filesystem::is_directory(pathFromUtf8(path), ec);
        asio::post(loop, [this, alive, path, folder] {
            if (!*alive) return;
            // The state may have moved on while the worker looked.
            if (_connectStatus != ConnectStatus::connected) return;
            if (_uploadActive || Utils::sessionRunning()) {
                showMessageBar(texts::uploadBusy);
                return;
            }
            if (!folder) {
                // Only the last path component is shown, passed through printable.
                const auto name = pathToUtf8(pathFromUtf8(path).filename());
                showMessageBar(texts::dropNotFolder + printable(name));
                return;
            }
            logPrint("拖入文件夹: " + printable(path));
            // A dropped folder then takes the same path as one chosen in the dialog.
            _onFolderPicked(path);
        });
    });
}

}  // namespace orvel
