// Binding by code through the shared batch layer against scripted management servers on
// loopback, and the batch folder's listing and check. Addresses: 127.0.34.1 - 127.0.34.40.
#include <gtest/gtest.h>

#include "core/upload/batch/bind.h"
#include "core/upload/batch/listing.h"
#include "tests/upload/utils_fixture.h"

namespace orvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Each scripted peer gets its own loopback address by index, so peer i and addr(i) name the same
// server.
std::string addr(int i) {
    return "127.0.34." + std::to_string(i);
}

class BatchBindTest : public UtilsTest {};

TEST_F(BatchBindTest, RedirectionsAreFollowedWithTheSameCodeUpToTheLimit) {
    // 1 -> 2 -> 3 binds; 4 <-> 5 name each other for ever; 6 has the code expired.
    std::vector<std::pair<std::string, std::string>> asked;  // (server, code)
    // Builds a peer at address i that records each question's server and token parameter into
    // asked and gives the same answer every time. In these answers, code 800 with an ip sends the
    // client on, code 800 without one ends as an expired token, and code 0 binds.
    auto peer = [&](int i, Json answer) {
        return std::make_unique<MgmtPeer>(io, addr(i), [&asked, i, answer](const MsCmdPtr& m) {
            asked.emplace_back(addr(i), m->getParam("token")->get<std::string>());
            return std::optional<Json>(answer);
        });
    };
    auto p1 = peer(1, Json{{"code", 800}, {"ip", addr(2)}});
    auto p2 = peer(2, Json{{"code", 800}, {"ip", addr(3)}});
    auto p3 = peer(3, Json{{"code", 0}, {"xid", "D3"}, {"localIp", addr(30)}});
    auto p4 = peer(4, Json{{"code", 800}, {"ip", addr(5)}});
    auto p5 = peer(5, Json{{"code", 800}, {"ip", addr(4)}});
    auto p6 = peer(6, Json{{"code", 800}});

    // The code keeps its surrounding spaces on every hop, as asked shows. The chain 1 to 2 to 3
    // counts two redirects, and xid and ip come from the binding answer's xid and localIp.
    const BindResult bound = run(bindByCode(" c1 ", addr(1)));
    EXPECT_TRUE(bound.ok());
    EXPECT_EQ(bound.key, "connectSuccess");
    EXPECT_EQ(bound.xid, "D3");
    EXPECT_EQ(bound.ip, addr(30));
    EXPECT_EQ(bound.redirects, 2);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                         {addr(1), " c1 "}, {addr(2), " c1 "}, {addr(3), " c1 "}}));

    asked.clear();
    // Peers 4 and 5 name each other, so the loop is cut after kMaxServerRedirects redirects and
    // reported with the same outcome and message as an unreachable server.
    const BindResult looped = run(bindByCode("LOOP", addr(4)));
    EXPECT_EQ(looped.outcome, BindOutcome::connectFail);
    EXPECT_EQ(looped.message, "there is no network ");
    EXPECT_EQ(asked.size(), size_t(1 + kMaxServerRedirects));  // the first question and 5 more
    // The log holds exactly one redirect-limit line for the looped bind.
    EXPECT_EQ(sandbox.count("管理服务器重定向次数过多, 停止连接: 6 ==========="), 1u);

    // Code 800 with no ip ends at once as an expired token, so no redirect is counted.
    const BindResult expired = run(bindByCode("OLD", addr(6)));
    EXPECT_EQ(expired.outcome, BindOutcome::tokenExpired);
    EXPECT_EQ(expired.message, "The token expired");
    EXPECT_EQ(expired.redirects, 0);

    const BindResult unreachable = run(bindByCode("X", addr(7)));  // nobody listens
    EXPECT_EQ(unreachable.outcome, BindOutcome::connectFail);
    EXPECT_EQ(unreachable.message, "there is no network ");
}

// Each case replaces the network connector with a coroutine that returns or throws a fixed answer.
// Only an answer carrying tokenExpired keeps its own outcome and text; a throw, a non-object, an
// empty object and an unknown key all end as undefineErr.
TEST_F(BatchBindTest, ConnectorsThatFailOrAnswerOddlyEndAsUndefineErr) {
    struct Case {
        const char* name;
        std::function<Json()> answer;  // throws for a failing connector
        BindOutcome outcome;
        std::string message;
    };
    const Case cases[] = {
        {"error raised", []() -> Json { throw std::runtime_error("boom"); },
         BindOutcome::undefineErr, "undefine error"},
        {"not a map", [] { return Json::array(); }, BindOutcome::undefineErr, "undefine error"},
        {"empty map", [] { return Json::object(); }, BindOutcome::undefineErr, "undefine error"},
        {"unknown key",
         [] {
             return Json{{"surprise", "x"}};
         },
         BindOutcome::undefineErr, "undefine error"},
        {"expired",
         [] {
             return Json{{"tokenExpired", "The token expired"}};
         },
         BindOutcome::tokenExpired, "The token expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connector = [&c](std::string, std::string) -> Awaitable<Json> {
            co_return c.answer();
        };
        // The server address is empty because the injected connector ignores both of its
        // arguments.
        const BindResult r = run(bindByCode("code", "", connector));
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.ok());
    }
    // Only the throwing case writes an error line; the oddly shaped answers do not.
    EXPECT_EQ(sandbox.count(": ERROR - "), 1u);  // the raised error reached the log
}

// Creates the parent folders and writes bytes 'x' characters, so file sizes in the checks are
// exact.
void touch(const fs::path& p, size_t bytes = 1) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

TEST(BatchListingTest, ListsAsTheScreenDoesAndSaysWhyAFolderCannotBeSent) {
    Sandbox sb;
    // A non-ASCII folder name makes the listing go through the UTF-8 path conversions in both
    // directions.
    const fs::path root = sb.dir / "批次";
    touch(root / "images" / "a.jpg");
    touch(root / "images" / "video_1.jpg");
    touch(root / "videos" / "video_1.mp4");
    const std::string folder = pathToUtf8(root);
    const BatchListing listed = listBatch(folder);
    EXPECT_TRUE(listed.usable());
    EXPECT_EQ(listed.problem(), "");
    ASSERT_NE(listed.images(), nullptr);
    // The expected order is not alphabetical: the picture named after a video comes ahead of
    // a.jpg.
    EXPECT_EQ(*listed.images(), (std::vector<std::string>{"video_1.jpg", "a.jpg"}));
    ASSERT_NE(listed.videos(), nullptr);

    const BatchListing missing = listBatch(pathToUtf8(sb.dir / "nowhere"));
    EXPECT_FALSE(missing.usable());
    EXPECT_NE(missing.problem().find("does not exist or is not a folder"), std::string::npos);

    fs::create_directories(sb.dir / "bare" / "Images");  // letter case counts
    touch(sb.dir / "bare" / "Images" / "a.jpg");
    // Only a subfolder spelled images in lower case counts, so this folder is reported as having
    // no pictures.
    EXPECT_NE(listBatch(pathToUtf8(sb.dir / "bare")).problem().find("has no pictures"),
              std::string::npos);

    // A listing that fails part-way keeps what it gathered and says so.
    const BatchListing broken =
        listBatch(folder, {}, [](const std::string& f, FolderListing& out, const auto&) {
            // The injected lister records one subfolder and then throws. listBatch must keep that
            // partial result, be unusable, and put the exception text into problem().
            out.subfolderPaths.push_back(joinPath(f, "images"));
            throw std::runtime_error("access denied");
        });
    EXPECT_FALSE(broken.usable());
    EXPECT_EQ(broken.listing.subfolderPaths.size(), 1u);
    EXPECT_NE(broken.problem().find("access denied"), std::string::npos);
}

TEST(BatchListingTest, CheckNamesEveryProblemAndWhatIsLeftOut) {
    Sandbox sb;
    const fs::path root = sb.dir / "b";
    touch(root / "images" / "ok.jpg", 10);
    touch(root / "thumb" / "ok.jpg", 5);
    touch(root / "images" / "nothumb.jpg", 7);
    touch(root / "images" / "empty.jpg", 0);
    touch(root / "thumb" / "empty.jpg", 3);
    touch(root / "videos" / "video_9.mp4", 20);  // no cover, no cover thumbnail
    touch(root / "images" / "video_5.jpg", 8);   // a cover without its video: nothing sends it
    touch(root / "thumb" / "video_5.jpg", 2);
    touch(sb.dir / "outside.jpg", 4);
    touch(root / "images" / "linked.jpg", 6);
    // The thumbnail is a symlink to a file outside the batch folder; the check reports it and
    // skips its asset.
    fs::create_symlink(sb.dir / "outside.jpg", root / "thumb" / "linked.jpg");
    const std::string folder = pathToUtf8(root);
    const BatchListing listed = listBatch(folder);
    ASSERT_TRUE(listed.usable());
    const BatchCheck check = checkBatch(folder, *listed.images(), *listed.videos());
    // There are five assets: ok, nothumb, empty, linked and video_9. video_5 has no video, so it
    // is not one. Files counts what the plan expects, two per picture and three for the video,
    // 4*2+3 = 11, present or not. Bytes adds only present regular files, so the link and video_5's
    // files add nothing.
    EXPECT_EQ(check.assets, 5);
    EXPECT_EQ(check.files, 11);
    EXPECT_EQ(check.bytes, 10 + 5 + 7 + 0 + 3 + 20 + 6);
    EXPECT_EQ(check.skippedAssets, 3);  // nothumb, linked, the video; the empty file goes
    EXPECT_FALSE(check.complete());
    std::map<std::string, std::pair<std::string, bool>> problems;
    // Problems are keyed by their path relative to the batch root, so the keys do not depend on
    // where the sandbox lives.
    for (const auto& p : check.problems)
        problems[pathToUtf8(pathFromUtf8(p.path).lexically_relative(root))] = {p.what,
                                                                               p.skipsAsset};
    // There are six problems, one per file. video_9 contributes two, its missing cover and its
    // missing thumbnail.
    EXPECT_EQ(problems.size(), 6u);
    EXPECT_EQ(problems["thumb/nothumb.jpg"],
              std::make_pair(std::string("missing thumbnail"), true));
    EXPECT_EQ(problems["images/empty.jpg"], std::make_pair(std::string("empty file"), false));
    EXPECT_EQ(problems["images/video_9.jpg"].first, "missing cover picture");
    EXPECT_EQ(problems["thumb/video_9.jpg"].first, "missing thumbnail");
    EXPECT_EQ(problems["images/video_5.jpg"],
              std::make_pair(std::string("cover without its video"), false));
    EXPECT_TRUE(problems["thumb/linked.jpg"].second);
    EXPECT_NE(problems["thumb/linked.jpg"].first, "");

    // A name that is not UTF-8 cannot be announced to the device: the engine leaves its asset out.
    const fs::path odd = sb.dir / "odd";
    // The picture and its thumbnail carry the same name, so the asset is whole on disk and is
    // skipped only for that name.
    touch(odd / "images" / "bad\xff.jpg", 4);
    touch(odd / "thumb" / "bad\xff.jpg", 2);
    const BatchListing oddListing = listBatch(pathToUtf8(odd));
    ASSERT_NE(oddListing.images(), nullptr);
    // No videos are passed, so the one picture is the only asset and its problem is the first.
    const BatchCheck oddCheck = checkBatch(pathToUtf8(odd), *oddListing.images(), {});
    EXPECT_FALSE(oddCheck.complete());
    EXPECT_EQ(oddCheck.skippedAssets, 1);
    ASSERT_FALSE(oddCheck.problems.empty());
    EXPECT_EQ(oddCheck.problems[0].what, "the file name is not valid UTF-8");
}

}  // namespace
}  // namespace orvel
