/*
 * Starts a DeviceServer on a loopback address and plays the client through a RawPeer. A 1009
 * command opens a session. A 1000 command announces an upload and is answered with a breakPoint
 * offset, after which content follows in content-type binary frames. The device confirms a whole
 * file with a 1002, and 1011 ends the session. Options inject faults (dropped links, lost
 * confirmations, wrong reply types, delays), and the tests check both the replies and the JSON
 * lines written to the journal.
 */
#include <gtest/gtest.h>

#include "sim_device.hpp"
#include "sim_support.hpp"

namespace orvel::sim::test {
namespace {

// 128 KiB, the most content each frame from sendContent carries.
constexpr std::size_t kChunk = 131072;

// The command id doubles as the file id. timestamp is the name up to its first dot, or the whole
// name when it has none.
Bytes uploadCommand(std::int32_t fileId, const std::string& name, std::int64_t size, int kind) {
    Json body = Json::object();
    body["filename"] = name;
    body["fileSize"] = size;
    body["timestamp"] = name.substr(0, name.find('.'));
    body["type"] = kind;
    body["fileId"] = fileId;
    body["assetId"] = "photo_1";
    body["sessionId"] = "windows_dev_1";
    return encodeWithId(1000, fileId, asBytes(body.dump()));
}

// Sends content from `from` on in 128 KiB chunk frames; stops quietly if the link breaks.
void sendContent(RawPeer& peer, const Bytes& data, std::size_t from) {
    // Starting at from means a resumed upload sends only what the device does not yet hold. The
    // last frame carries the remainder; for a 262244-byte picture that is 100 bytes.
    for (std::size_t at = from; at < data.size(); at += kChunk) {
        std::size_t n = std::min(kChunk, data.size() - at);
        // A send that fails after the device dropped the link ends the upload quietly, and the
        // caller then checks the close itself.
        try {
            peer.send(encodeBinary(kContentType, ByteView(data).subspan(at, n)));
        } catch (const std::system_error&) {
            return;
        }
    }
}

// The breakPoint of a type-1000 reply to the given command.
std::int64_t breakPoint(RawPeer& peer, std::int32_t cmdId) {
    auto reply = peer.next();
    EXPECT_TRUE(reply);
    // A missing reply gives -1, so it also fails the caller's comparison with an offset.
    if (!reply) return -1;
    EXPECT_EQ(reply->flag, kIdFlag);
    EXPECT_EQ(reply->cmdId, cmdId);
    EXPECT_EQ(reply->type, 1000);
    // The offset is read from the reply's JSON body, and is -1 when the field is absent.
    return reply->json().value("breakPoint", std::int64_t{-1});
}

void expectConfirm(RawPeer& peer, std::int32_t fileId) {
    auto confirm = peer.next();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->type, 1002);
    // The payload must hold at least 8 bytes, and its second big-endian 32-bit word is the
    // confirmed file id.
    ASSERT_GE(confirm->payload.size(), 8u);
    EXPECT_EQ(readBe32(confirm->payload.data() + 4), fileId);
}

class DeviceSim : public ::testing::Test {
  protected:
    Sandbox sandbox;
    std::filesystem::path journal = sandbox.path() / "device.jsonl";
    std::filesystem::path out = sandbox.path() / "out";
    // Every test starts from these options: a loopback address with a port from anyPort, outputs
    // and journal inside the sandbox, and a zero heartbeat interval.
    DeviceOptions options() {
        DeviceOptions o;
        o.listen = anyPort("127.0.2.30");
        o.out = out;
        o.heartbeat = std::chrono::milliseconds(0);
        o.journal = journal.string();
        return o;
    }
};

TEST_F(DeviceSim, RunsAWholeSessionAndStoresEachKindApart) {
    Bytes picture = pattern(2 * kChunk + 100, 1);
    Bytes thumb = pattern(5000, 2);
    {
        // The files and journal are read only after this block ends and sim goes out of scope.
        Running<DeviceServer, DeviceOptions> sim(options());
        RawPeer peer(sim.endpoint());
        peer.send(encodeWithId(1009, 5, asBytes(R"({"username":"windows","sessionId":"s"})")));
        auto started = peer.next();
        ASSERT_TRUE(started);
        EXPECT_EQ(started->flag, kIdFlag);
        EXPECT_EQ(started->cmdId, 5);
        // A started session is answered with type 0 under the command's own id.
        EXPECT_EQ(started->type, 0);

        // As the checks after the block show, kind 0 lands under image, kind 1 under thumbImage
        // and kind 3 under video. The picture of 2 * 131072 + 100 bytes goes out as three frames.
        peer.send(uploadCommand(6, "u.jpg", static_cast<std::int64_t>(picture.size()), 0));
        EXPECT_EQ(breakPoint(peer, 6), 0);
        sendContent(peer, picture, 0);
        expectConfirm(peer, 6);

        peer.send(uploadCommand(7, "u.jpg", static_cast<std::int64_t>(thumb.size()), 1));
        EXPECT_EQ(breakPoint(peer, 7), 0);
        sendContent(peer, thumb, 0);
        expectConfirm(peer, 7);

        // The empty file gets no confirmation: the next reply read must already be the 1011
        // answer.
        peer.send(uploadCommand(8, "u.mp4", 0, 3));  // empty file: complete at once
        EXPECT_EQ(breakPoint(peer, 8), 0);

        peer.send(encodeWithId(1011, 9, asBytes(R"({"sessionId":"s"})")));
        auto ended = peer.next();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->cmdId, 9);
        EXPECT_EQ(ended->type, 1011);

        // A later link learns that the picture is already complete.
        RawPeer again(sim.endpoint());
        again.send(uploadCommand(10, "u.jpg", static_cast<std::int64_t>(picture.size()), 0));
        EXPECT_EQ(breakPoint(again, 10), static_cast<std::int64_t>(picture.size()));
    }
    EXPECT_EQ(readFile(out / "image" / "u.jpg"), picture);
    EXPECT_EQ(readFile(out / "thumbImage" / "u.jpg"), thumb);
    EXPECT_TRUE(std::filesystem::exists(out / "video" / "u.mp4"));

    std::vector<std::string> events;
    for (auto& line : readJournal(journal)) events.push_back(line["event"]);
    for (const char* e : {"listening", "accepted", "command", "sessionStart", "breakPoint",
                          "content", "completed", "confirm", "sessionEnd", "reply", "closed"})
        EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << e;
    auto content = journalEvents(journal, "content");
    // Two runs, for the picture and the thumbnail; the empty video adds none, and the picture's
    // three frames are journaled as one run from offset 0.
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["file"], "image/u.jpg");
    EXPECT_EQ(content[0]["offset"], 0);
    EXPECT_EQ(content[0]["bytes"], picture.size());
}

TEST_F(DeviceSim, ResumesFromTheHeldOffsetAfterEachDrop) {
    // The same drops are played once with files stored and once in sink mode, where offsets are
    // still held but nothing is written. Each pass first clears the output folder and the journal,
    // so its counts start from zero.
    for (bool sink : {false, true}) {
        SCOPED_TRACE(sink ? "sink" : "stored");
        std::filesystem::remove_all(out);
        std::filesystem::remove(journal);
        auto o = options();
        o.sink = sink;
        // The link is cut after 100000 bytes, twice, so 300000 bytes need three links that resume
        // at 0, 100000 and 200000.
        o.dropAfter = 100000;
        o.dropTimes = 2;
        Bytes data = pattern(300000, 9);
        Running<DeviceServer, DeviceOptions> sim(o);
        std::int64_t held = 0;
        for (std::int64_t want : {0, 100000, 200000}) {
            RawPeer peer(sim.endpoint());
            peer.send(uploadCommand(21, "r.jpg", static_cast<std::int64_t>(data.size()), 0));
            held = breakPoint(peer, 21);
            ASSERT_EQ(held, want);
            sendContent(peer, data, static_cast<std::size_t>(held));
            if (want < 200000) {
                // The first two links must be closed by the device after their 100000 bytes.
                EXPECT_TRUE(peer.waitClosed());
            } else {
                expectConfirm(peer, 21);  // drops are used up
            }
        }
        if (sink) {
            EXPECT_FALSE(std::filesystem::exists(out / "image" / "r.jpg"));
        } else {
            EXPECT_EQ(readFile(out / "image" / "r.jpg"), data);
        }
        // Every run of content starts where the previous link stopped: nothing was sent twice.
        auto runs = journalEvents(journal, "content");
        ASSERT_EQ(runs.size(), 3u);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // Run i starts at 100000 * i and carries 100000 bytes, so no byte was sent twice or
            // skipped.
            EXPECT_EQ(runs[i]["offset"], 100000 * i);
            EXPECT_EQ(runs[i]["bytes"], 100000);
        }
        EXPECT_EQ(journalEvents(journal, "drop").size(), 2u);
    }
}

TEST_F(DeviceSim, LosesOnlyTheFirstConfirmations) {
    auto o = options();
    // Only the first confirmation is withheld, and the journal records the fate of each one.
    o.loseConfirm = 1;
    Running<DeviceServer, DeviceOptions> sim(o);
    RawPeer peer(sim.endpoint());
    Bytes a = pattern(1000, 4), b = pattern(2000, 5);
    peer.send(uploadCommand(31, "a.jpg", 1000, 0));
    EXPECT_EQ(breakPoint(peer, 31), 0);
    sendContent(peer, a, 0);
    // Replies leave in order, so a confirmation would arrive before this answer.
    peer.send(encodeWithId(1011, 32, asBytes("{}")));
    auto next = peer.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, 1011);
    EXPECT_EQ(next->cmdId, 32);
    // The client asks again and learns the file is whole.
    peer.send(uploadCommand(31, "a.jpg", 1000, 0));
    // The device still counts the file as whole, so the repeated command gets 1000, its full size,
    // as breakPoint.
    EXPECT_EQ(breakPoint(peer, 31), 1000);
    peer.send(uploadCommand(33, "b.jpg", 2000, 0));
    EXPECT_EQ(breakPoint(peer, 33), 0);
    sendContent(peer, b, 0);
    expectConfirm(peer, 33);
    auto fates = journalEvents(journal, "confirm");
    ASSERT_EQ(fates.size(), 2u);
    EXPECT_EQ(fates[0]["fate"], "lost");
    EXPECT_EQ(fates[1]["fate"], "sent");
}

TEST_F(DeviceSim, AnswersTheFirstUploadsWithAnotherType) {
    struct Case {
        std::int32_t type;
        int times;
        std::size_t payload;  // progress types carry the file id in bytes 4 to 7
    };
    // Type 1005 is returned twice with an 8-byte payload carrying the file id, and type 7 once
    // with an empty payload. After that many wrong answers, the same command gets a normal 1000
    // reply.
    const Case cases[] = {{1005, 2, 8}, {7, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto o = options();
        o.wrongType = c.type;
        o.wrongTimes = c.times;
        Running<DeviceServer, DeviceOptions> sim(o);
        RawPeer peer(sim.endpoint());
        for (int i = 0; i < c.times; ++i) {
            peer.send(uploadCommand(41, "w.jpg", 10, 0));
            auto reply = peer.next();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->cmdId, 41);
            EXPECT_EQ(reply->type, c.type);
            ASSERT_EQ(reply->payload.size(), c.payload);
            if (c.payload) {
                EXPECT_EQ(readBe32(reply->payload.data() + 4), 41);
            }
        }
        peer.send(uploadCommand(41, "w.jpg", 10, 0));
        EXPECT_EQ(breakPoint(peer, 41), 0);
    }
}

TEST_F(DeviceSim, DelaysRepliesByTheGivenTime) {
    auto o = options();
    o.delayReply = std::chrono::milliseconds(150);
    Running<DeviceServer, DeviceOptions> sim(o);
    RawPeer peer(sim.endpoint());
    auto sent = std::chrono::steady_clock::now();
    peer.send(encodeWithId(1009, 51, asBytes("{}")));
    auto reply = peer.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmdId, 51);
    // The reply must not come until the 150 ms delay has passed since the command was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(150));
}

TEST_F(DeviceSim, SendsHeartbeatsAndIgnoresThoseItGets) {
    auto o = options();
    o.heartbeat = std::chrono::milliseconds(20);
    Running<DeviceServer, DeviceOptions> sim(o);
    RawPeer peer(sim.endpoint());
    // A heartbeat and a text frame go out together in one send, and neither may be journaled as
    // ignored.
    Bytes beats = encodeBinary(kHeartbeatType);
    Bytes text = encodeText("heart");
    beats.insert(beats.end(), text.begin(), text.end());
    peer.send(beats);
    // With a 20 ms interval a device heartbeat arrives within the 5 s limit: a binary frame of the
    // heartbeat type with an empty payload.
    auto beat = peer.next(5s, true);
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->flag, kBinFlag);
    EXPECT_EQ(beat->type, kHeartbeatType);
    EXPECT_TRUE(beat->payload.empty());
    // Commands are still answered after heartbeats have passed both ways.
    peer.send(encodeWithId(1009, 61, asBytes("{}")));
    auto reply = peer.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmdId, 61);
    EXPECT_TRUE(journalEvents(journal, "ignored").empty());
}

TEST_F(DeviceSim, RefusesUploadsItCannotPlace) {
    struct Case {
        const char* name;
        int kind;
    };
    // A name with a parent step, a name with a path separator, an empty name, and kind 2 must each
    // be refused with reply type -1.
    const Case cases[] = {{"../evil.jpg", 0}, {"a/b.jpg", 0}, {"", 0}, {"ok.jpg", 2}};
    Running<DeviceServer, DeviceOptions> sim(options());
    RawPeer peer(sim.endpoint());
    std::int32_t id = 70;
    for (const auto& c : cases) {
        peer.send(uploadCommand(++id, c.name, 10, c.kind));
        auto reply = peer.next();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->cmdId, id);
        EXPECT_EQ(reply->type, -1) << c.name;
    }
    // No evil.jpg may appear in the output folder or in the sandbox above it.
    EXPECT_FALSE(std::filesystem::exists(out / "evil.jpg"));
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "evil.jpg"));
    // Each refusal is journaled once, four in all.
    EXPECT_EQ(journalEvents(journal, "rejected").size(), std::size(cases));
}

// Only the fields the device acts on are read from a command's body, but the whole body must be
// JSON, and each field is taken as a parsed document would give it.
TEST_F(DeviceSim, ReadsTheFieldsOfAnyBodyAsAParsedDocumentWould) {
    struct Case {
        const char* what;
        std::string body;
        std::int32_t replyType;        // 1000: accepted, -1: refused
        std::int32_t confirmedId = 0;  // for an accepted 10-byte file: the id its 1002 carries
    };
    // confirmedId -1 marks bodies without an integer fileId; there the confirmation must carry the
    // command's own id instead.
    const Case cases[] = {
        {"plain", R"({"filename":"a.jpg","fileSize":10,"type":0,"fileId":501})", 1000, 501},
        {"a key given twice keeps its last value",
         R"({"filename":"../x","fileSize":3,"type":7,"fileId":1,"filename":"b.jpg",)"
         R"("fileSize":10,"type":1,"fileId":502})",
         1000, 502},
        {"nested values elsewhere are ignored",
         R"({"meta":{"filename":"../x","fileSize":-1,"a":[1,{"type":9}]},"filename":"c.jpg",)"
         R"("fileSize":10,"type":3,"fileId":503})",
         1000, 503},
        {"a file id that is no integer: the command's id",
         R"({"filename":"d.jpg","fileSize":10,"type":0,"fileId":"7"})", 1000, -1},
        {"a name that is an object", R"({"filename":{"a":1},"fileSize":10,"type":0})", -1},
        {"a size that is a fraction", R"({"filename":"e.jpg","fileSize":10.0,"type":0})", -1},
        {"a size beyond 64 bits signed",
         R"({"filename":"e.jpg","fileSize":18446744073709551615,"type":0})", -1},
        {"a kind that is a text", R"({"filename":"e.jpg","fileSize":10,"type":"0"})", -1},
        {"an array", R"([{"filename":"e.jpg","fileSize":10,"type":0}])", -1},
        {"text after the object", R"({"filename":"e.jpg","fileSize":10,"type":0} x)", -1},
        {"cut short", R"({"filename":"e.jpg","fileSize":10,"type":0)", -1},
        {"spaces between the parts", R"({ "filename" : "f.jpg", "fileSize" : 10, "type" : 0 })",
         1000, -1},
        {"an escaped name", R"({"filename":"g\u002ejpg","fileSize":10,"type":0,"fileId":504})",
         1000, 504},
        {"a leading zero", R"({"filename":"h.jpg","fileSize":010,"type":0})", -1},
        {"a comma before the end", R"({"filename":"h.jpg","fileSize":10,"type":0,})", -1},
        {"not UTF-8", "{\"filename\":\"e\xFF.jpg\",\"fileSize\":10,\"type\":0}", -1},
    };
    auto o = options();
    o.listen = anyPort("127.0.46.21");
    o.journal.clear();  // the path a benchmark's device takes
    Running<DeviceServer, DeviceOptions> sim(o);
    RawPeer peer(sim.endpoint());
    // Ids count up from 601, one per command.
    std::int32_t id = 600;
    const Bytes content = pattern(10, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.send(encodeWithId(1000, ++id, asBytes(c.body)));
        auto reply = peer.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->cmdId, id);
        ASSERT_EQ(reply->type, c.replyType);
        // Only accepted uploads get content. Each sends 10 bytes, the announced size, so a
        // confirmation follows at once.
        if (c.replyType != 1000) continue;
        EXPECT_EQ(reply->json().value("breakPoint", std::int64_t{-1}), 0);
        peer.send(encodeBinary(kContentType, content));
        expectConfirm(peer, c.confirmedId == -1 ? id : c.confirmedId);
    }
}

TEST_F(DeviceSim, KeepsNoMoreThanTheAnnouncedSize) {
    Running<DeviceServer, DeviceOptions> sim(options());
    RawPeer peer(sim.endpoint());
    Bytes data = pattern(1500, 8);
    // These 10 bytes arrive before any upload is announced and are journaled as stray.
    peer.send(encodeBinary(kContentType, ByteView(data).first(10)));  // before any upload
    peer.send(uploadCommand(81, "s.jpg", 1000, 0));
    EXPECT_EQ(breakPoint(peer, 81), 0);
    // This sends 1500 bytes against an announced 1000. The first 1000 are stored and confirmed,
    // and the other 500 are journaled as stray.
    peer.send(encodeBinary(kContentType, data));
    expectConfirm(peer, 81);
    EXPECT_EQ(readFile(out / "image" / "s.jpg"), Bytes(data.begin(), data.begin() + 1000));
    auto stray = journalEvents(journal, "stray");
    ASSERT_EQ(stray.size(), 2u);
    EXPECT_EQ(stray[0]["bytes"], 10);
    EXPECT_EQ(stray[1]["bytes"], 500);
}

}  // namespace
}  // namespace orvel::sim::test
