// The grid's tile states folded from synthetic engine events: one table of event sequences and
// the marks each leaves on every tile.
#include "core/upload/batch/asset_states.h"

#include <gtest/gtest.h>

#include "core/upload/folder_model.h"

namespace orvel {
namespace {

// Tiles: 0 video1.jpg, 1 a.jpg, 2 b.jpg, 3 c.jpg, 4 video2.jpg (a video without its cover).
// Files in plan order: 0-2 video1 (mp4, cover, thumb), 3-5 video2, 6-7 a, 8-9 b, 10-11 c.
// Sizes: a video 400, a picture 200, a thumbnail 100.
const std::vector<std::string> kImages{"video1.jpg", "a.jpg", "b.jpg", "c.jpg"};
const std::vector<std::string> kVideos{"video1.mp4", "video2.mp4"};

// Builds one UploadItem per planned file in plan order, with fileId 100 plus its position, so
// steps can name a file by its index in this list.
std::vector<ItemRef> planItems() {
    std::vector<ItemRef> items;
    for (const auto& asset : planAssets("batch", kImages, kVideos)) {
        for (const auto& f : asset.files) {
            auto item = std::make_shared<UploadItem>();
            item->filePath = f.path;
            item->fileId = 100 + static_cast<int64_t>(items.size());
            item->fileSize = f.kind == OrvelAssetType::video   ? 400
                             : f.kind == OrvelAssetType::image ? 200
                                                               : 100;
            item->assetId = asset.assetId;
            item->fileName = "ts-" + asset.assetId;
            item->kind = f.kind;
            item->picture = asset.picture;
            items.push_back(item);
        }
    }
    return items;
}

// One synthetic engine event. The session defaults to 7; cases set other numbers to check how
// events from another session are handled.
struct Step {
    enum Kind {
        announce,
        start,
        progress,
        resumed,
        confirmed,
        held,
        failed,
        skipped,
        ended,
        stopped,
        begin
    } kind;
    int at = 0;         // a file's plan index, or a tile's index for announce/start/skipped
    int64_t value = 0;  // announce: bytes; progress: offset; resumed/held: breakPoint
    const char* text = "";
    uint64_t session = 7;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> tiles;  // "state", "sending 50%", "skipped: why"
};

// Steps that name a tile (announce, start, skipped) and session-wide steps get no item; all others
// look up items.at(at), which throws for a bad index. The `>= Step::ended` test depends on ended,
// stopped and begin being the last enumerators, so a kind added after ended would also get no
// item.
UploadEvent eventFor(const Step& s, const std::vector<ItemRef>& items) {
    const ItemRef item = s.kind == Step::announce || s.kind == Step::start ||
                                 s.kind == Step::skipped || s.kind >= Step::ended
                             ? nullptr
                             : items.at(static_cast<size_t>(s.at));
    const std::string tile = s.at < 4 ? kImages.at(static_cast<size_t>(s.at)) : "video2.jpg";
    switch (s.kind) {
        case Step::announce:
            return event::AssetAnnounced{s.session, assetIdOf(tile), tile, s.value};
        case Step::start:
            return event::AssetStarted{s.session, assetIdOf(tile), tile, nullptr};
        case Step::progress:
            return event::FileProgress{s.session, item, 0, s.value};
        case Step::resumed:
            return event::FileResumed{s.session, item, s.value};
        case Step::confirmed:
            return event::FileConfirmed{s.session, item};
        case Step::held:
            return event::FileAlreadyHeld{s.session, item, s.value, false};
        case Step::failed:
            return event::FileFailed{s.session, item, "path", s.text};
        case Step::skipped:
            return event::AssetSkipped{s.session, assetIdOf(tile), tile, "path", s.text};
        case Step::ended:
            return event::SessionEnded{s.session, false};
        // Covers stopped; begin steps never get here, because the test loop calls states.begin()
        // for them directly.
        default:
            return event::SessionStopped{s.session, ""};
    }
}

// The percentage is rounded half up: a fraction of 2/3 gives 66.67 + 0.5, which truncates to 67. A
// reason, when present, follows a colon.
std::string describe(const TileStatus& t) {
    std::string out = tileStateText(t.state);
    if (t.state == TileState::sending && t.fraction())
        out += " " + std::to_string(static_cast<int>(*t.fraction() * 100 + 0.5)) + "%";
    if (!t.reason.empty()) out += ": " + t.reason;
    return out;
}

TEST(AssetStatesTest, EventSequencesLeaveTheirMarkOnEveryTile) {
    using S = Step;
    const std::string w = "waiting";
    // Worked numbers for the cases. a.jpg is files 6 and 7, 300 bytes in all. After resuming at
    // 50, an offset of 150 shows 150 / 300 = 50%. File 6 confirmed twice counts its 200 bytes
    // once, so 200 / 300 gives 67%. video1 is 400 + 200 + 100 = 700. Confirmations carrying
    // session 6 change nothing, so a.jpg stays at 0%.
    const Case cases[] = {
        {"nothing happened yet", {}, {w, w, w, w, w}},
        {"a dropped link resumes: the percentage counts what the device holds",
         {{S::announce, 1, 300},
          {S::start, 1},
          {S::progress, 6, 100},
          {S::resumed, 6, 50},
          {S::progress, 6, 150}},
         {w, "sending 50%", w, w, w}},
        {"every file confirmed",
         {{S::announce, 1, 300},
          {S::start, 1},
          {S::progress, 6, 200},
          {S::confirmed, 6},
          {S::confirmed, 7}},
         {w, "delivered", w, w, w}},
        {"a confirmation told twice counts once",
         {{S::announce, 1, 300}, {S::start, 1}, {S::confirmed, 6}, {S::confirmed, 6}},
         {w, "sending 67%", w, w, w}},
        {"the device held every file already",
         {{S::announce, 2, 300}, {S::start, 2}, {S::held, 8, 200}, {S::held, 9, 100}},
         {w, w, "already on the device", w, w}},
        {"one file held, one sent",
         {{S::announce, 0, 700},
          {S::start, 0},
          {S::held, 0, 400},
          {S::confirmed, 1},
          {S::confirmed, 2}},
         {"delivered", w, w, w, w}},
        {"a video without its cover is skipped",
         {{S::skipped, 4, 0, "Cannot retrieve length of file: no such file"}},
         {w, w, w, w, "skipped: Cannot retrieve length of file: no such file"}},
        {"a failed file fails the asset for good",
         {{S::announce, 3, 300},
          {S::start, 3},
          {S::failed, 10, 0, "the file changed"},
          {S::confirmed, 11},
          {S::progress, 11, 100}},
         {w, w, w, "failed: the file changed", w}},
        {"an older session's events are ignored",
         {{S::announce, 1, 300},
          {S::start, 1},
          {S::confirmed, 6, 0, "", 6},
          {S::confirmed, 7, 0, "", 6},
          {S::skipped, 2, 0, "old", 6}},
         {w, "sending 0%", w, w, w}},
        {"a stopped session leaves nothing under way",
         {{S::announce, 1, 300}, {S::start, 1}, {S::progress, 6, 100}, {S::stopped}},
         {w, w, w, w, w}},
        {"a new session starts every tile afresh",
         {{S::announce, 1, 300},
          {S::start, 1},
          {S::failed, 6, 0, "short read"},
          {S::begin},
          {S::announce, 1, 300, "", 8},
          {S::start, 1, 0, "", 8},
          {S::held, 6, 200, "", 8},
          {S::held, 7, 100, "", 8},
          {S::confirmed, 8, 0, "", 7}},
         {w, "already on the device", w, w, w}},
    };
    const auto items = planItems();
    // Two videos with three files each plus three pictures with two each make twelve items.
    ASSERT_EQ(items.size(), 12u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh AssetStates for each case, planned and then begun before its steps, so no state
        // carries over from one case to the next.
        AssetStates states;
        states.plan(kImages, kVideos);
        ASSERT_EQ(states.tiles().size(), 5u);
        // Tile 4 stands for video2, which has no cover among kImages, so it is a placeholder.
        EXPECT_TRUE(states.tiles()[4].placeholder);
        states.begin();
        for (const auto& s : c.steps) {
            if (s.kind == Step::begin)
                states.begin();
            else
                states.apply(eventFor(s, items));
        }
        std::vector<std::string> got;
        int sending = 0;
        for (const auto& t : states.tiles()) {
            got.push_back(describe(t));
            sending += t.state == TileState::sending;
        }
        EXPECT_EQ(got, c.tiles);
        // The counts and the tile under way agree with the tiles themselves.
        EXPECT_EQ(states.count(TileState::sending), sending);
        EXPECT_EQ(states.sending().has_value(), sending == 1);
        int total = 0;
        for (auto s : {TileState::waiting, TileState::sending, TileState::delivered,
                       TileState::alreadyHeld, TileState::skipped, TileState::failed})
            total += states.count(s);
        EXPECT_EQ(total, 5);
    }
}

TEST(AssetStatesTest, CheckFindingsMarkTilesAndSurviveANewSession) {
    AssetStates states;
    states.plan(kImages, kVideos);
    // markProblem returns true only for the first finding on a known tile. A later finding on the
    // same tile returns false and the first one stays, and an unknown name returns false. Findings
    // survive begin().
    EXPECT_TRUE(states.markProblem("b.jpg", "缺少缩略图", true));
    EXPECT_FALSE(states.markProblem("b.jpg", "文件为空", false));  // the first finding stays
    EXPECT_FALSE(states.markProblem("nope.jpg", "缺少缩略图", true));
    states.begin();
    const auto& b = states.tiles()[*states.indexOf("b.jpg")];
    EXPECT_EQ(b.problem, "缺少缩略图");
    EXPECT_TRUE(b.problemSkips);
    EXPECT_EQ(b.note(), "缺少缩略图");
    EXPECT_EQ(b.state, TileState::waiting);

    // Skipped as foreseen, the tooltip keeps the check's words; a failure says its own reason.
    const auto items = planItems();
    // c.jpg's finding is marked without skipping; once its file 10 fails, its note shows the
    // failure's reason instead of the finding.
    EXPECT_TRUE(states.markProblem("c.jpg", "文件为空", false));
    states.apply(event::AssetSkipped{3, "b", "b.jpg", "path", "Cannot retrieve length of file"});
    states.apply(event::FileFailed{3, items[10], "path", "the file changed"});
    // b.jpg was skipped as its finding foresaw, so its note keeps the finding's text rather than
    // the skip reason.
    EXPECT_EQ(states.tiles()[*states.indexOf("b.jpg")].note(), "缺少缩略图");
    EXPECT_EQ(states.tiles()[*states.indexOf("c.jpg")].note(), "the file changed");
}

}  // namespace
}  // namespace orvel
