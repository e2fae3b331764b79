/*
 * Runs whole upload sessions through sendFile against a Device peer that stores each file, reports
 * what it holds as the resume point and confirms complete files. A session sends 1009 to start,
 * then for each file a 1000 header answered with a breakPoint, then 1001 chunks, and 1011 to end.
 * Hooks on the device bend its replies to cover resume, retries, failures, refusal, disconnect,
 * 64-bit sizes, two engines at once and asset naming. A session counts as over at the first
 * SessionEnded event, or SessionStopped after a disconnect. A batch folder holds images, thumb and
 * videos subfolders.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/upload/folder_model.h"
#include "tests/upload/utils_fixture.h"

namespace orvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Loopback block: 127.0.1.96 - 127.0.1.127, and 127.0.22.1 - 127.0.22.63.
std::string addr(int i) {
    // An index i maps to 127.0.1.(96 + i); addr22 maps to 127.0.22.i.
    return "127.0.1." + std::to_string(96 + i);
}
std::string addr22(int i) {
    return "127.0.22." + std::to_string(i);
}

// A device that keeps every file it is sent, resumes from what it holds and confirms whole files.
// Hooks let a test bend its answers.
class Device : public ScriptedPeer {
  public:
    // One file as the device holds it, keyed in files by type and filename.
    struct File {
        Json header;
        int64_t base = 0;  // offset of content[0] in the file
        Bytes content;
        // The offset just past the last byte kept; the device reports it as the breakPoint when a
        // command comes again.
        int64_t held() const { return base + static_cast<int64_t>(content.size()); }
    };

    Device(asio::io_context& io, const std::string& address)
        : ScriptedPeer(io, address, kDevicePort) {
        // Each frame goes through handle first, then through the optional after hook, which may
        // hang up.
        script = [this](ScriptedPeer&, size_t client, const MsCmdPtr& m) {
            handle(client, m);
            if (after) after(client, m);
        };
    }

    std::map<std::string, File> files;  // by "<type>/<filename>"
    // The body size of each 1001 frame in arrival order, across all files.
    std::vector<size_t> chunkSizes;
    std::vector<int64_t> commandIds;  // cmdIds of the 1000 commands, in arrival order
    // A non-zero type bends the answer to an upload-file command.
    std::function<int64_t(const Json& header, int attempt)> bend;
    // A resume point the device claims to hold (it then keeps only what follows).
    std::function<std::optional<Json>(const Json& header)> breakPointOverride;
    // Runs after the normal handling of each frame; used to drop the link partway through a
    // transfer.
    std::function<void(size_t client, const MsCmdPtr&)> after;
    // The reply type to 1009; a value of 1011 makes the device end the session as it starts.
    int64_t sessionStartReply = 0;

  private:
    void handle(size_t client, const MsCmdPtr& m) {
        switch (m->type) {
            case 1009:
                // Answered with the command's own id, so the engine can match the reply.
                reply(client, sessionStartReply, m->cmdId);
                break;
            case 1011:
                reply(client, 1011, m->cmdId);
                break;
            case 1000: {
                // A 1000 command's binary body is the file header as JSON.
                const Json header = Json::parse(m->binData->begin(), m->binData->end());
                commandIds.push_back(m->cmdId);
                // Counted per cmdId, so a command sent again under the same id sees attempt 2, 3
                // and so on.
                const int attempt = ++attempts_[m->cmdId];
                if (bend) {
                    // A bent reply carries only its type, with no breakPoint, and the stored file
                    // is not touched.
                    if (int64_t type = bend(header, attempt)) {
                        reply(client, type, m->cmdId);
                        break;
                    }
                }
                const std::string key = std::to_string(header["type"].get<int>()) + "/" +
                                        header["filename"].get<std::string>();
                // A file's entry outlives the connection, so a repeated command after a reconnect
                // resumes from held().
                auto& f = files[key];
                f.header = header;
                // Names the file that the following 1001 chunks are appended to; the chunks carry
                // no file name of their own.
                current_ = key;
                if (breakPointOverride) {
                    if (auto bp = breakPointOverride(header)) {
                        // Only a non-negative integer claim resets the stored file to start at
                        // that offset. The reply passes any claim on unchanged, so tests can see
                        // how the engine treats bad values.
                        if (bp->contains("breakPoint") && (*bp)["breakPoint"].is_number_integer() &&
                            (*bp)["breakPoint"].get<int64_t>() >= 0) {
                            f.base = (*bp)["breakPoint"].get<int64_t>();
                            f.content.clear();
                        }
                        reply(client, 1000, m->cmdId, *bp);
                        break;
                    }
                }
                // For a new file this is 0; otherwise it is whatever arrived before.
                reply(client, 1000, m->cmdId, Json{{"breakPoint", f.held()}});
                break;
            }
            case 1001: {
                chunkSizes.push_back(m->binData->size());
                auto& f = files[current_];
                f.content.insert(f.content.end(), m->binData->begin(), m->binData->end());
                // Confirms only when the held bytes reach exactly fileSize.
                if (f.held() == f.header["fileSize"].get<int64_t>()) {
                    fileMessage(client, 1002, f.header["fileId"].get<int64_t>());
                }
                break;
            }
            default:
                break;
        }
    }
    std::string current_;
    std::map<int64_t, int> attempts_;
};

class SessionTest : public UtilsTest {
  protected:
    void SetUp() override {
        UtilsTest::SetUp();
        folder = pathToUtf8(sandbox.dir / "batch");
    }

    fs::path at(const std::string& sub, const std::string& name) {
        // Builds <folder>/<sub>/<name>, converted from UTF-8.
        return pathFromUtf8(joinPath(joinPath(folder, sub), name));
    }

    void addPicture(const std::string& name, size_t size, size_t thumbSize = 100) {
        // The picture's content is seeded by its name length; the 100-byte thumbnail default shows
        // up in several expected totals below.
        writeFile(at("images", name), pattern(size, static_cast<uint8_t>(name.size())));
        writeFile(at("thumb", name), pattern(thumbSize, 7));
    }

    // Binds to a device at `index` and runs one session to its end.
    void upload(Device& device, int mgmtIndex, std::vector<std::string> pictures,
                std::vector<std::string> videos = {}, std::chrono::milliseconds limit = 10000ms) {
        uploadVia(device, addr(mgmtIndex), std::move(pictures), std::move(videos), limit);
    }
    // The device must already be listening at deviceAddress; the parameter is not used.
    void uploadVia(Device& device, const std::string& mgmtAddress,
                   std::vector<std::string> pictures, std::vector<std::string> videos = {},
                   std::chrono::milliseconds limit = 10000ms) {
        (void)device;
        ASSERT_EQ(bind(mgmtAddress, deviceAddress).begin().key(), "connectSuccess");
        spawnDetached(io.get_executor(), Utils::sendFile(folder, pictures, videos));
        // Waits for the first SessionEnded event, for up to limit.
        ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }, limit))
            << "session did not end";
    }

    // Matches by content only, so an empty source never matches, and a resumed file matches only
    // the bytes stored after its base.
    const Device::File* stored(Device& d, const fs::path& source) {
        std::ifstream in(source, std::ios::binary);
        Bytes want((std::istreambuf_iterator<char>(in)), {});
        for (auto& [k, f] : d.files) {
            if (f.content == want && !want.empty()) return &f;
        }
        return nullptr;
    }

    std::string folder;
    std::string deviceAddress;
};

TEST_F(SessionTest, TwoPicturesGoInOrderAndArriveWhole) {
    deviceAddress = addr(20);
    Device device(io, deviceAddress);
    addPicture("a.jpg", 300000);
    addPicture("b.jpg", 131072);
    upload(device, 0, {"a.jpg", "b.jpg"});

    std::vector<int64_t> types;
    for (const auto& r : device.received) {
        if (r.msg->type != 1001) types.push_back(r.msg->type);
    }
    // Files go one at a time: the start, a 1000 for each picture and each thumbnail, then the end.
    EXPECT_EQ(types, (std::vector<int64_t>{1009, 1000, 1000, 1000, 1000, 1011}));
    const Json start = Json::parse(device.ofType(1009)[0]->binData->begin(),
                                   device.ofType(1009)[0]->binData->end());
    EXPECT_EQ(start["username"], "windows");
    EXPECT_EQ(start["assets_num"], 2);
    EXPECT_EQ(start["session_type"], 2);
    // The prefix is "windows_", then the bound xid (XID-1 from the fixture's bind), then "_".
    EXPECT_TRUE(start["sessionId"].get<std::string>().starts_with("windows_XID-1_"));
    EXPECT_EQ(Json::parse(device.ofType(1011)[0]->binData->begin(),
                          device.ofType(1011)[0]->binData->end()),
              (Json{{"sessionId", start["sessionId"]}}));

    for (const char* name : {"a.jpg", "b.jpg"}) {
        EXPECT_TRUE(stored(device, at("images", name))) << name;
        EXPECT_TRUE(stored(device, at("thumb", name))) << name;
    }
    // Both files of an asset share one name on the device, with kinds 0 and 1.
    const auto commands = device.ofType(1000);
    const Json img = Json::parse(commands[0]->binData->begin(), commands[0]->binData->end());
    const Json thumb = Json::parse(commands[1]->binData->begin(), commands[1]->binData->end());
    EXPECT_EQ(img["filename"], thumb["filename"]);
    EXPECT_EQ(img["type"], 0);
    EXPECT_EQ(thumb["type"], 1);
    // The asset id is the picture's name without its extension.
    EXPECT_EQ(img["assetId"], "a");

    // Events: two announcements with the asset sizes, two asset starts naming their pictures.
    const auto sizes = eventsOf<event::AssetAnnounced>();
    ASSERT_GE(sizes.size(), 2u);
    // 300000 picture + 100 thumbnail = 300100.
    EXPECT_EQ(sizes[0].totalBytes, 300100);
    EXPECT_EQ(eventsOf<event::AssetStarted>().size(), 2u);
    EXPECT_EQ(eventsOf<event::AssetStarted>()[1].picture, std::string("b.jpg"));
    EXPECT_EQ(eventsOf<event::FileConfirmed>().size(), 4u);
    EXPECT_FALSE(Utils::sessionRunning());
    EXPECT_NE(sandbox.log().find("发送完成 ========================= "), std::string::npos);
}

// The video and its cover picture make a single asset, sent first in the order video (type 3),
// cover (0), thumbnail (1).
TEST_F(SessionTest, VideoAssetComesFirstWithItsCover) {
    deviceAddress = addr(21);
    Device device(io, deviceAddress);
    addPicture("video_1.jpg", 5000);
    addPicture("b.jpg", 6000);
    writeFile(at("videos", "video_1.mp4"), pattern(400000, 3));
    upload(device, 1, {"video_1.jpg", "b.jpg"}, {"video_1.mp4"});

    std::vector<std::pair<int, std::string>> order;
    for (const auto& c : device.ofType(1000)) {
        const Json h = Json::parse(c->binData->begin(), c->binData->end());
        order.emplace_back(h["type"].get<int>(), h["assetId"].get<std::string>());
    }
    const std::vector<std::pair<int, std::string>> expected{
        {3, "video_1"}, {0, "video_1"}, {1, "video_1"}, {0, "b"}, {1, "b"}};
    EXPECT_EQ(order, expected);
    const Json video = Json::parse(device.ofType(1000)[0]->binData->begin(),
                                   device.ofType(1000)[0]->binData->end());
    EXPECT_TRUE(video["filename"].get<std::string>().ends_with(".mp4"));
    const Json start = Json::parse(device.ofType(1009)[0]->binData->begin(),
                                   device.ofType(1009)[0]->binData->end());
    // Two assets: the video asset and b.
    EXPECT_EQ(start["assets_num"], 2);
    EXPECT_TRUE(stored(device, at("videos", "video_1.mp4")));
    // 400000 video + 5000 cover + 100 thumbnail.
    EXPECT_EQ(eventsOf<event::AssetAnnounced>()[0].totalBytes, 400000 + 5000 + 100);
}

TEST_F(SessionTest, ChunksAndResumeOffsets) {
    struct Case {
        size_t size;
        int64_t breakPoint;
        std::vector<size_t> chunks;
    };
    // Chunks are 131072 bytes. A file of 262244 bytes sent from 0 goes as 131072, 131072 and 100.
    // Resuming at 262144 leaves only the last 100.
    const Case cases[] = {
        {2 * 131072 + 100, 0, {131072, 131072, 100}},
        {2 * 131072 + 100, 2 * 131072, {100}},
        {131072, 0, {131072}},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A fresh engine for each row; the listener is registered again after the reset, as in
        // SetUp.
        Utils::reset();
        events.clear();
        listenEvents();
        deviceAddress = addr(22 + i);
        Device device(io, deviceAddress);
        // The claim applies only to the picture (type 0); the thumbnail resumes from what the
        // device holds.
        device.breakPointOverride = [&](const Json& h) -> std::optional<Json> {
            if (h["type"] != 0) return std::nullopt;
            return Json{{"breakPoint", c.breakPoint}};
        };
        const std::string name = "p" + std::to_string(i) + ".jpg";
        addPicture(name, c.size, 10);
        upload(device, 2 + i, {name});
        ++i;
        // The last chunk is the 10-byte thumbnail, so it is dropped.
        std::vector<size_t> chunks(device.chunkSizes.begin(),
                                   device.chunkSizes.end() - 1);  // last: the thumbnail
        EXPECT_EQ(chunks, c.chunks) << c.size << "@" << c.breakPoint;
        const auto resumed = eventsOf<event::FileResumed>();
        const auto progress = eventsOf<event::FileProgress>();
        ASSERT_FALSE(progress.empty());
        // Every event says where the file stands: the offset after the chunk just sent.
        if (c.breakPoint > 0) {
            ASSERT_EQ(resumed.size(), 1u);
            EXPECT_EQ(resumed[0].breakPoint, c.breakPoint);
            EXPECT_EQ(progress[0].item, resumed[0].item);
            // Resumed at 262144, one 100-byte chunk brings the file to its full size.
            EXPECT_EQ(progress[0].offset, static_cast<int64_t>(c.size));
            EXPECT_EQ(progress[0].sent, 100);
        } else {
            EXPECT_TRUE(resumed.empty());
            EXPECT_EQ(progress[0].sent, static_cast<int64_t>(c.chunks[0]));
            EXPECT_EQ(progress[0].offset, static_cast<int64_t>(c.chunks[0]));
        }
    }
}

// Each claimed breakPoint equals fileSize, so neither file sends a chunk or gets a confirmation.
// Both report FileAlreadyHeld instead.
TEST_F(SessionTest, BreakPointAtTheSizeSkipsTheContent) {
    deviceAddress = addr(30);
    Device device(io, deviceAddress);
    device.breakPointOverride = [](const Json& h) -> std::optional<Json> {
        return Json{{"breakPoint", h["fileSize"]}};
    };
    addPicture("a.jpg", 1000);
    upload(device, 10, {"a.jpg"});
    EXPECT_TRUE(device.chunkSizes.empty());
    EXPECT_TRUE(eventsOf<event::FileConfirmed>().empty());
    EXPECT_EQ(eventsOf<event::FileAlreadyHeld>().size(), 2u);
}

TEST_F(SessionTest, OtherRepliesAndBadBreakPointsMakeTheCommandGoAgain) {
    deviceAddress = addr(31);
    Device device(io, deviceAddress);
    int bad = 0;
    // The picture's first attempt is answered 1005 and goes again.
    device.bend = [](const Json& h, int attempt) -> int64_t {
        return h["type"] == 0 && attempt == 1 ? 1005 : 0;  // the picture's first command gets 1005
    };
    device.breakPointOverride = [&](const Json& h) -> std::optional<Json> {
        // The thumbnail first gets a textual "12", then -5, and after that the normal reply. bad
        // counts the calls.
        if (h["type"] == 1 && bad++ < 2)
            return Json{{"breakPoint", bad == 1 ? Json("12") : Json(-5)}};
        return std::nullopt;
    };
    addPicture("a.jpg", 1000);
    upload(device, 11, {"a.jpg"});
    // The order is picture, picture, then thumbnail three times. A command that goes again keeps
    // its id.
    ASSERT_EQ(device.commandIds.size(), 5u);  // picture twice, thumbnail three times
    EXPECT_EQ(device.commandIds[0], device.commandIds[1]);
    EXPECT_EQ(device.commandIds[2], device.commandIds[4]);
    EXPECT_TRUE(stored(device, at("images", "a.jpg")));
    EXPECT_TRUE(stored(device, at("thumb", "a.jpg")));
}

TEST_F(SessionTest, DroppedLinkResumesFromTheDeviceOffset) {
    deviceAddress = addr(32);
    Device device(io, deviceAddress);
    int drops = 0;
    size_t seen = 0;
    // Every second chunk the device hangs up, twice in all; it keeps what it received.
    device.after = [&](size_t client, const MsCmdPtr& m) {
        // Hangs up after the 2nd and 4th chunks.
        if (m->type == 1001 && ++seen % 2 == 0 && drops < 2) {
            ++drops;
            device.peer.hangUp(client);
        }
    };
    // Ten full chunks plus 7 bytes.
    addPicture("a.jpg", 10 * 131072 + 7);
    upload(device, 12, {"a.jpg"}, {}, 20000ms);
    EXPECT_EQ(drops, 2);
    EXPECT_TRUE(stored(device, at("images", "a.jpg")));
    size_t total = 0;
    for (size_t s : device.chunkSizes) total += s;
    // The chunk sizes add up to exactly the file plus its 100-byte thumbnail, so each resume
    // started at the device's held offset.
    EXPECT_EQ(total, 10 * 131072 + 7 + 100u);   // no byte went twice
    // At least the first connection plus one more after each drop.
    EXPECT_GE(device.peer.clients.size(), 3u);  // reconnected after each drop
    EXPECT_GE(eventsOf<event::FileProgress>().size() + eventsOf<event::FileResumed>().size(), 2u);
}

TEST_F(SessionTest, MissingThumbnailSkipsOnlyThatAsset) {
    deviceAddress = addr(33);
    Device device(io, deviceAddress);
    addPicture("a.jpg", 1000);
    addPicture("b.jpg", 1000);
    // Without its thumbnail, asset a is skipped as a whole, and the event names the missing path.
    fs::remove(at("thumb", "a.jpg"));
    upload(device, 13, {"a.jpg", "b.jpg"});
    const auto skipped = eventsOf<event::AssetSkipped>();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].path, std::string(pathToUtf8(at("thumb", "a.jpg"))));
    EXPECT_EQ(skipped[0].picture, std::string("a.jpg"));
    EXPECT_EQ(device.ofType(1000).size(), 2u);  // b's picture and thumbnail
    EXPECT_TRUE(stored(device, at("images", "b.jpg")));
    EXPECT_NE(sandbox.log().find(pathToUtf8(at("thumb", "a.jpg"))), std::string::npos);
}

TEST_F(SessionTest, FileShorterThanMeasuredIsNeverPadded) {
    deviceAddress = addr(34);
    Device device(io, deviceAddress);
    addPicture("a.jpg", 300000);
    addPicture("b.jpg", 1000);
    // The picture shrinks between queueing and its transfer.
    device.bend = [&](const Json& h, int) -> int64_t {
        if (h["assetId"] == "a" && h["type"] == 0) fs::resize_file(at("images", "a.jpg"), 200000);
        return 0;
    };
    upload(device, 14, {"a.jpg", "b.jpg"});
    const auto failed = eventsOf<event::FileFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, std::string(pathToUtf8(at("images", "a.jpg"))));
    size_t sent = 0;
    for (const auto& c : device.ofType(1001)) sent += c->binData->size();
    // The upper bound is 200000 from a, 100 from its thumbnail, 1000 from b and 100 from b's
    // thumbnail.
    EXPECT_LE(sent, 200000u + 100 + 1000 + 100);         // nothing beyond what the file holds
    EXPECT_TRUE(stored(device, at("images", "b.jpg")));  // the session went on
}

TEST_F(SessionTest, SecondUploadWhileRunningIsRefused) {
    deviceAddress = addr(35);
    Device device(io, deviceAddress);
    addPicture("a.jpg", 1000);
    ASSERT_EQ(bind(addr(15), deviceAddress).begin().key(), "connectSuccess");
    // The second call starts while the first session runs, so it is refused and sends nothing.
    spawnDetached(io.get_executor(), Utils::sendFile(folder, {"a.jpg"}, {}));
    spawnDetached(io.get_executor(), Utils::sendFile(folder, {"a.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }));
    EXPECT_EQ(eventsOf<event::SessionRefused>().size(), 1u);
    EXPECT_EQ(device.ofType(1009).size(), 1u);
    EXPECT_EQ(device.ofType(1000).size(), 2u);
    // Once it ended, a new session may start.
    events.clear();
    // run waits for sendFile itself; the new session must then reach its end.
    run(Utils::sendFile(folder, {"a.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }));
}

TEST_F(SessionTest, DisconnectEndsTheSessionAndNothingReconnects) {
    deviceAddress = addr(36);
    Device device(io, deviceAddress);
    // Every file command is answered 1005, so the session keeps retrying.
    device.bend = [](const Json&, int) -> int64_t { return 1005; };  // keeps the session busy
    addPicture("a.jpg", 1000);
    addPicture("b.jpg", 1000);
    ASSERT_EQ(bind(addr(16), deviceAddress).begin().key(), "connectSuccess");
    spawnDetached(io.get_executor(), Utils::sendFile(folder, {"a.jpg", "b.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return device.ofType(1000).size() >= 3; }));
    Utils::closeConnect();
    ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionStopped>().empty(); }));
    EXPECT_FALSE(Utils::sessionRunning());
    EXPECT_TRUE(Utils::uploadItemQueue().queue().empty());
    const size_t clients = device.peer.clients.size();
    // Over 200 ms the client count stays the same, so no new connection was made to the device.
    runFor(200ms);
    EXPECT_EQ(device.peer.clients.size(), clients);  // nobody dialled the device again
}

TEST_F(SessionTest, FiveGibibyteFileUsesSixtyFourBitSizesAndOffsets) {
    deviceAddress = addr(37);
    Device device(io, deviceAddress);
    // 5 * 2^30 = 5368709120 bytes, beyond any 32-bit range.
    const int64_t size = 5LL * 1024 * 1024 * 1024;
    const fs::path big = at("images", "big.jpg");
    fs::create_directories(big.parent_path());
    {
        std::ofstream out(big, std::ios::binary);
        // Writing after a seek past the end gives the file its full size, with only the last 1000
        // bytes written.
        out.seekp(size - 1000);
        const Bytes tail = pattern(1000, 9);
        out.write(reinterpret_cast<const char*>(tail.data()), 1000);
    }
    writeFile(at("thumb", "big.jpg"), pattern(50, 1));
    device.breakPointOverride = [&](const Json& h) -> std::optional<Json> {
        if (h["type"] != 0) return std::nullopt;
        // Only the 1000-byte tail is left to send for the picture.
        return Json{{"breakPoint", size - 1000}};
    };
    upload(device, 17, {"big.jpg"});
    const Json header = Json::parse(device.ofType(1000)[0]->binData->begin(),
                                    device.ofType(1000)[0]->binData->end());
    EXPECT_EQ(header["fileSize"].get<int64_t>(), size);
    const auto& file = device.files["0/" + header["filename"].get<std::string>()];
    EXPECT_EQ(file.base, size - 1000);
    EXPECT_EQ(file.content, pattern(1000, 9));
    // The 5 GiB picture plus the 50-byte thumbnail.
    EXPECT_EQ(eventsOf<event::AssetAnnounced>()[0].totalBytes, size + 50);
}

// A device that ends the session at its start leaves a full queue and a producer waiting for
// room: neither may leak into the next session, and the next session must be accepted.
TEST_F(SessionTest, SessionEndedByTheDeviceLeavesNothingForTheNextOne) {
    deviceAddress = addr22(1);
    Device device(io, deviceAddress);
    // The device answers the session start with 1011, so the session ends before any file goes.
    device.sessionStartReply = 1011;
    std::vector<std::string> many;
    // Twelve pictures are enough to fill the queue, per the comment above the test.
    for (int i = 0; i < 12; ++i) {
        many.push_back("p" + std::to_string(i) + ".jpg");
        addPicture(many.back(), 500);
    }
    uploadVia(device, addr22(30), many);
    // complete is false because the device ended the session.
    EXPECT_EQ(eventsOf<event::SessionEnded>()[0].complete, false);
    EXPECT_FALSE(Utils::sessionRunning());
    EXPECT_TRUE(device.ofType(1000).empty());

    // The same device now accepts the session start.
    device.sessionStartReply = 0;
    device.received.clear();
    events.clear();
    addPicture("z.jpg", 700);
    spawnDetached(io.get_executor(), Utils::sendFile(folder, {"z.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }))
        << "second session did not end";
    EXPECT_TRUE(eventsOf<event::SessionRefused>().empty());
    const auto starts = device.ofType(1009);
    ASSERT_EQ(starts.size(), 1u);
    const Json sessionId =
        Json::parse(starts[0]->binData->begin(), starts[0]->binData->end())["sessionId"];
    const auto commands = device.ofType(1000);
    ASSERT_EQ(commands.size(), 2u);
    for (const auto& c : commands) {
        const Json h = Json::parse(c->binData->begin(), c->binData->end());
        // Both commands carry the second session's id and only asset z.
        EXPECT_EQ(h["sessionId"], sessionId);
        EXPECT_EQ(h["assetId"], "z");
    }
    EXPECT_EQ(eventsOf<event::SessionEnded>()[0].complete, true);
}

TEST_F(SessionTest, NameThatIsNotUtf8SkipsItsAssetAndTheRestGoesOn) {
    deviceAddress = addr22(2);
    Device device(io, deviceAddress);
    // The trailing bytes 0xff and 0xfe make the name invalid UTF-8.
    const std::string bad = "bad\xff\xfe.jpg";
    addPicture("a.jpg", 1000);
    addPicture(bad, 1000);
    addPicture("c.jpg", 1000);
    uploadVia(device, addr22(31), {"a.jpg", bad, "c.jpg"});
    const auto skipped = eventsOf<event::AssetSkipped>();
    ASSERT_EQ(skipped.size(), 1u);
    const std::string reason = skipped[0].reason;
    EXPECT_NE(reason.find("not valid UTF-8"), std::string::npos) << reason;
    // The reason shows the bad bytes escaped as text.
    EXPECT_NE(reason.find("bad\\xff\\xfe.jpg"), std::string::npos) << reason;
    // Two commands each for a and c: picture and thumbnail.
    EXPECT_EQ(device.ofType(1000).size(), 4u);
    EXPECT_TRUE(stored(device, at("images", "c.jpg")));
    EXPECT_FALSE(Utils::sessionRunning());
    // And the next upload is not refused.
    events.clear();
    run(Utils::sendFile(folder, {"a.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }));
    EXPECT_TRUE(eventsOf<event::SessionRefused>().empty());
}

// Commands that go again without progress pause, longer each time, and the log says so once.
TEST_F(SessionTest, CommandsThatGoAgainPauseAndLogOncePerBurst) {
    struct Case {
        const char* what;
        std::function<void(Device&)> bendDevice;
        // The third case uses 3 * 131072 bytes so that the file is opened only after the device
        // answers.
        size_t pictureSize = 1000;
    };
    const fs::path picture = at("images", "a.jpg");
    const Case cases[] = {
        {"a reply type that is not final",
         [](Device& d) { d.bend = [](const Json&, int) -> int64_t { return 1005; }; }},
        {"a breakPoint that is not a number",
         [](Device& d) {
             d.breakPointOverride = [](const Json&) -> std::optional<Json> {
                 return Json{{"breakPoint", "0"}};
             };
         }},
        // Removed once its command is out: a file of several chunks is opened only after the
        // device answered (a one-chunk file may already have been read whole for its turn).
        {"a file that cannot be opened",
         [&picture](Device& d) {
             d.bend = [&picture](const Json& h, int) -> int64_t {
                 if (h["type"] == 0) fs::remove(picture);
                 return 0;
             };
         },
         3 * 131072},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Utils::reset();
        events.clear();
        listenEvents();
        deviceAddress = addr22(3 + i);
        Device device(io, deviceAddress);
        c.bendDevice(device);
        addPicture("a.jpg", c.pictureSize);
        // Counted before the row, so the check below sees only this row's lines.
        const size_t logLines = sandbox.count("设备命令未完成");
        ASSERT_EQ(bind(addr22(10 + i), deviceAddress).begin().key(), "connectSuccess");
        ++i;
        spawnDetached(io.get_executor(), Utils::sendFile(folder, {"a.jpg"}, {}));
        ASSERT_TRUE(runUntil([&] { return !device.ofType(1000).empty(); }));
        runFor(1000ms);
        // Pauses of 100, 200 and 400 ms fit into the second; without them it is hundreds.
        const size_t commands = device.ofType(1000).size();
        // Three to six commands in the second match pauses of 100, 200 and 400 ms.
        EXPECT_GE(commands, 3u);
        EXPECT_LE(commands, 6u);
        EXPECT_EQ(sandbox.count("设备命令未完成") - logLines, 1u);
        // Ends the row's session, stuck in retries, before the next row.
        Utils::closeConnect();
        ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionStopped>().empty(); }));
    }
}

TEST_F(SessionTest, DisconnectEndsAPauseAtOnce) {
    deviceAddress = addr22(20);
    Device device(io, deviceAddress);
    device.bend = [](const Json&, int) -> int64_t { return 1005; };
    // Every pause lasts 30 s, so only closeConnect can end the wait in time.
    timing().retryPauseFirst = 30000ms;
    timing().retryPauseMax = 30000ms;
    addPicture("a.jpg", 1000);
    ASSERT_EQ(bind(addr22(21), deviceAddress).begin().key(), "connectSuccess");
    spawnDetached(io.get_executor(), Utils::sendFile(folder, {"a.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return !device.ofType(1000).empty(); }));
    runFor(100ms);  // inside the 30 s pause now
    EXPECT_EQ(device.ofType(1000).size(), 1u);
    Utils::closeConnect();
    // Must stop within 1 s, well inside the 30 s pause.
    EXPECT_TRUE(runUntil([&] { return !eventsOf<event::SessionStopped>().empty(); }, 1000ms));
    EXPECT_FALSE(Utils::sessionRunning());
}

// Nothing of an engine is shared with another: two of them in one process bind two devices and
// upload two batches at the same time, each device ending with exactly its own batch.
TEST_F(SessionTest, TwoEnginesUploadTwoBatchesToTwoDevicesAtOnce) {
    // State for one engine: its device and management addresses, xid, batch folder and pictures.
    // It also holds an ApiService aimed at its own server, the engine built on it and the events
    // that engine sends.
    struct Side {
        std::string device, mgmt, xid, folder;
        std::vector<std::string> pictures;
        std::unique_ptr<ApiService> api;
        std::shared_ptr<UploadEngine> engine;
        std::vector<UploadEvent> events;
    };
    Side sides[2] = {
        {"127.0.32.1", "127.0.32.2", "XID-A", folder + "-a", {"a.jpg", "b.jpg"}, {}, {}, {}},
        {"127.0.32.3",
         "127.0.32.4",
         "XID-B",
         folder + "-b",
         {"c.jpg", "d.jpg", "e.jpg"},
         {},
         {},
         {}}};
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<MgmtPeer>> servers;
    // Grows across both sides, so every picture, at 3 * kChunkSize + 17 * seed bytes, differs in
    // size and content.
    size_t seed = 0;
    for (auto& side : sides) {
        devices.push_back(std::make_unique<Device>(io, side.device));
        servers.push_back(std::make_unique<MgmtPeer>(io, side.mgmt, [&side](const MsCmdPtr&) {
            return std::optional<Json>(
                Json{{"code", 0}, {"xid", side.xid}, {"localIp", side.device}});
        }));
        for (const auto& name : side.pictures) {
            ++seed;
            writeFile(pathFromUtf8(joinPath(joinPath(side.folder, "images"), name)),
                      pattern(3 * kChunkSize + 17 * seed, static_cast<uint8_t>(seed)));
            writeFile(pathFromUtf8(joinPath(joinPath(side.folder, "thumb"), name)),
                      pattern(900 + seed, static_cast<uint8_t>(seed + 100)));
        }
        // An empty server address in the bind below goes to this ApiService's host, side.mgmt.
        side.api = std::make_unique<ApiService>(io.get_executor(), side.mgmt);
        side.engine = UploadEngine::create(io.get_executor(), *side.api, timing());
        side.engine->handlerController().listen(
            [&side](const UploadEvent& e) { side.events.push_back(e); });
    }
    // Small batches go fast: each device answers "busy" until both sessions are open, so they
    // overlap whatever the machine's pace, and notes that both engines then run a session.
    bool overlapped = false;
    for (auto& device : devices) {
        // Answers 1005 until both devices have seen a 1009. overlapped then records whether both
        // engines report a running session at once.
        device->bend = [&](const Json&, int) -> int64_t {
            if (devices[0]->ofType(1009).empty() || devices[1]->ofType(1009).empty()) return 1005;
            overlapped = overlapped ||
                         (sides[0].engine->sessionRunning() && sides[1].engine->sessionRunning());
            return 0;
        };
    }
    // Both binds and both sessions are under way together.
    std::vector<Json> outcomes;
    for (auto& side : sides) {
        spawnDetached(io.get_executor(), [&side, &outcomes]() -> Awaitable<void> {
            outcomes.push_back(co_await side.engine->connectDeviceByShareToken("", "code"));
        });
    }
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 2; }));
    for (const auto& o : outcomes) ASSERT_EQ(o.begin().key(), "connectSuccess") << o.dump();
    for (auto& side : sides) {
        spawnDetached(io.get_executor(), side.engine->sendFile(side.folder, side.pictures, {}));
    }
    auto ended = [](const Side& side) {
        for (const auto& e : side.events) {
            if (const auto* end = std::get_if<event::SessionEnded>(&e)) return end->complete;
        }
        return false;
    };
    // Both sessions must end complete within 20 s.
    ASSERT_TRUE(runUntil([&] { return ended(sides[0]) && ended(sides[1]); }, 20000ms));
    EXPECT_TRUE(overlapped);

    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i].xid);
        Device& device = *devices[i];
        // Every file of its own batch, whole; nothing of the other's.
        size_t expected = 0;
        for (const auto& name : sides[i].pictures) {
            for (const char* sub : {"images", "thumb"}) {
                EXPECT_TRUE(
                    stored(device, pathFromUtf8(joinPath(joinPath(sides[i].folder, sub), name))))
                    << sub << "/" << name;
                ++expected;
            }
        }
        // Two files per picture, and nothing else.
        EXPECT_EQ(device.files.size(), expected);
        const auto starts = device.ofType(1009);
        ASSERT_EQ(starts.size(), 1u);
        const Json start = Json::parse(starts[0]->binData->begin(), starts[0]->binData->end());
        // rfind from position 0 returning 0 is a prefix test.
        EXPECT_EQ(start["sessionId"].get<std::string>().rfind("windows_" + sides[i].xid + "_", 0),
                  0u);
        for (const auto& e : sides[i].events) {
            if (const auto* c = std::get_if<event::FileConfirmed>(&e)) {
                // Each confirmed item belongs to this side's folder.
                EXPECT_EQ(c->item->batchFolder, pathFromUtf8(sides[i].folder));
            }
        }
        EXPECT_EQ(sides[i].engine->pendingRequests(), 0u);
    }
    // The default engine saw none of it.
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(Utils::sessionRunning());
    for (auto& side : sides) side.engine->shutdown();
}

TEST_F(SessionTest, AssetNamerNamesTheNextSessionOnly) {
    deviceAddress = "127.0.36.200";
    Device device(io, deviceAddress);
    addPicture("a.jpg", 1000, 30);
    addPicture("b.jpg", 2000, 40);
    std::vector<std::pair<std::string, std::vector<int64_t>>> asked;
    Utils::engine().setAssetNamer(
        [&](const PlannedAsset& asset, const std::vector<FileIdentity>& identities) {
            std::vector<int64_t> sizes;
            for (const auto& id : identities) sizes.push_back(id.size);
            asked.emplace_back(asset.assetId, sizes);
            // No name: the asset gets a random one, as without a namer.
            return asset.assetId == "a" ? std::string("kept-name-of-a") : std::string();
        });
    // The returned name becomes the timestamp field of both commands of the asset.
    uploadVia(device, "127.0.36.201", {"a.jpg", "b.jpg"});
    auto timestamps = [&] {
        std::vector<std::string> out;
        for (const auto& m : device.ofType(1000))
            out.push_back(Json::parse(m->binData->begin(), m->binData->end())["timestamp"]);
        return out;
    };
    using Asked = decltype(asked);
    EXPECT_EQ(asked, (Asked{{"a", {1000, 30}}, {"b", {2000, 40}}}));
    auto first = timestamps();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], "kept-name-of-a");
    EXPECT_EQ(first[1], "kept-name-of-a");
    // 36 characters is the textual length of a UUID.
    EXPECT_EQ(first[2].size(), 36u);  // a random UUID
    EXPECT_EQ(first[2], first[3]);

    // The next session draws its own names again.
    events.clear();
    run(Utils::sendFile(folder, {"a.jpg"}, {}));
    ASSERT_TRUE(runUntil([&] { return !eventsOf<event::SessionEnded>().empty(); }));
    // asked stays at two, so the namer was not called in the second session.
    EXPECT_EQ(asked.size(), 2u);
    const auto second = timestamps();
    // device.received keeps the first session's four commands, and the second adds two.
    ASSERT_EQ(second.size(), 6u);
    // Without the namer, a is drawn a random name again.
    EXPECT_NE(second[4], "kept-name-of-a");
    EXPECT_EQ(second[4].size(), 36u);
}

}  // namespace
}  // namespace orvel
