/*
 * Checks the frame codec against three reference frames and against bad headers. The encoders must
 * reproduce the reference bytes exactly. FrameDecoder must rebuild the same flag, type, command id
 * and payload however the bytes are split across feed calls. The decoder keeps state between
 * feeds, returns a status from each, and keeps returning the same failure once a header is bad.
 * When built with a content type, it passes that type's payloads to the sink in slices through
 * onContent and onContentEnd.
 */
#include <gtest/gtest.h>

#include "sim_support.hpp"

namespace orvel::sim::test {
namespace {

// The three frames every implementation of the wire format must produce byte for byte.
struct WorkedFrame {
    // wire is the expected byte sequence and encoded is what the encoder produced; type and cmdId
    // are -1 where a frame kind carries none.
    const char* name;
    Bytes encoded;
    Bytes wire;
    std::uint32_t flag;
    std::int32_t type;
    std::int32_t cmdId;
    std::string payload;
};

std::vector<WorkedFrame> workedFrames() {
    // The length in bytes 4 to 7 counts what follows the header: 4 for the heartbeat's type alone,
    // 9 for the text, and 10 for the id frame's type, id and two-byte payload. In that frame,
    // 0x03F1 is 1009 and is followed by the id 5.
    return {
        {"heartbeat",
         encodeBinary(2),
         {0x4D, 0x3C, 0x2B, 0x1A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02},
         kBinFlag,
         2,
         -1,
         ""},
        {"text ab{k:1}",
         encodeText("ab{\"k\":1}"),
         {0x1A, 0x2B, 0x3C, 0x4D, 0x00, 0x00, 0x00, 0x09, 0x61, 0x62, 0x7B, 0x22, 0x6B, 0x22, 0x3A,
          0x31, 0x7D},
         kTextFlag,
         -1,
         -1,
         "ab{\"k\":1}"},
        {"session start with id",
         encodeWithId(1009, 5, asBytes("{}")),
         {0x3D, 0x4A, 0x2D, 0x1C, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x03, 0xF1, 0x00, 0x00, 0x00,
          0x05, 0x7B, 0x7D},
         kIdFlag,
         1009,
         5,
         "{}"},
    };
}

void expectFrame(const OwnedFrame& got, const WorkedFrame& want) {
    EXPECT_EQ(got.flag, want.flag) << want.name;
    EXPECT_EQ(got.type, want.type) << want.name;
    EXPECT_EQ(got.cmdId, want.cmdId) << want.name;
    EXPECT_EQ(got.text(), want.payload) << want.name;
}

TEST(SimCodec, EncodesWorkedFramesByteForByte) {
    for (const auto& f : workedFrames()) EXPECT_EQ(f.encoded, f.wire) << f.name;
}

TEST(SimCodec, EncodesIdsAndSizesAsBigEndianLowBits) {
    // With no payload the length is 8, for type and id. 0x03E8 is 1000, and the id -1 goes out as
    // four 0xFF bytes.
    Bytes noData = encodeWithId(1000, -1);
    EXPECT_EQ(noData, (Bytes{0x3D, 0x4A, 0x2D, 0x1C, 0, 0, 0, 8, 0, 0, 0x03, 0xE8, 0xFF, 0xFF, 0xFF,
                             0xFF}));
    // The length counts UTF-8 bytes, not characters.
    Bytes chinese = encodeText("照片");
    // Each of the two characters takes three UTF-8 bytes, which gives 8 header bytes plus 6.
    ASSERT_EQ(chinese.size(), 8u + 6u);
    EXPECT_EQ(readBe32(chinese.data() + 4), 6);
}

TEST(SimCodec, DecodesWorkedFramesCutAtEverySplitPoint) {
    for (const auto& f : workedFrames()) {
        // cut runs from 0 to the full size inclusive, so both an empty first feed and an empty
        // second feed are exercised.
        for (std::size_t cut = 0; cut <= f.wire.size(); ++cut) {
            FrameDecoder decoder;
            FrameLog log;
            ByteView all(f.wire);
            ASSERT_EQ(decoder.feed(all.first(cut), log), FrameDecoder::Status::ok);
            EXPECT_EQ(log.frames.size(), cut == f.wire.size() ? 1u : 0u) << f.name << " " << cut;
            ASSERT_EQ(decoder.feed(all.subspan(cut), log), FrameDecoder::Status::ok);
            ASSERT_EQ(log.frames.size(), 1u) << f.name << " cut at " << cut;
            expectFrame(log.frames.front(), f);
            // Once the whole frame is in, the decoder must hold no partial state.
            EXPECT_FALSE(decoder.midFrame());
        }
    }
}

TEST(SimCodec, DecodesBackToBackFramesFedByteByByteInBothModes) {
    Bytes stream;
    Bytes content = pattern(3000, 7);
    for (const auto& f : workedFrames()) stream.insert(stream.end(), f.wire.begin(), f.wire.end());
    Bytes chunk = encodeBinary(kContentType, content);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    Bytes empty = encodeBinary(kContentType);
    stream.insert(stream.end(), empty.begin(), empty.end());

    // The same stream is decoded once without a content type and once streaming content, and both
    // runs must yield the same five frames.
    for (std::int32_t streamType : {-1, kContentType}) {
        FrameDecoder decoder(1 << 20, streamType);
        FrameLog log;
        for (std::uint8_t b : stream)
            ASSERT_EQ(decoder.feed(ByteView(&b, 1), log), FrameDecoder::Status::ok);
        ASSERT_EQ(log.frames.size(), 5u);
        auto worked = workedFrames();
        for (std::size_t i = 0; i < worked.size(); ++i) expectFrame(log.frames[i], worked[i]);
        EXPECT_EQ(log.frames[3].type, kContentType);
        EXPECT_EQ(log.frames[3].payload, content);
        // The last frame is an empty content frame; it still counts as a frame and, in streaming
        // mode, as a content end.
        EXPECT_TRUE(log.frames[4].payload.empty());
        // Only the streaming decoder reports content through the slice callbacks.
        EXPECT_EQ(log.contentEnds, streamType == kContentType ? 2 : 0);
    }
}

TEST(SimCodec, EmptyTextFrameIsDeliveredAtOnce) {
    FrameDecoder decoder;
    FrameLog log;
    Bytes frame = encodeText("");
    // An empty text frame is only its 8-byte header, so the decoder must deliver it without
    // waiting for payload.
    ASSERT_EQ(frame.size(), 8u);
    ASSERT_EQ(decoder.feed(frame, log), FrameDecoder::Status::ok);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].flag, kTextFlag);
    EXPECT_TRUE(log.frames[0].payload.empty());
}

TEST(SimCodec, RefusesBadHeadersAndStaysFailed) {
    struct Case {
        const char* name;
        Bytes header;
        FrameDecoder::Status want;
    };
    const Case cases[] = {
        {"zero flag", {0, 0, 0, 0, 0, 0, 0, 4}, FrameDecoder::Status::badFlag},
        {"negative length",
         {0x1A, 0x2B, 0x3C, 0x4D, 0xFF, 0xFF, 0xFF, 0xFF},
         FrameDecoder::Status::badLength},
        {"above the bound",
         {0x1A, 0x2B, 0x3C, 0x4D, 0x00, 0x10, 0x00, 0x01},
         FrameDecoder::Status::badLength},
        {"binary shorter than its type",
         {0x4D, 0x3C, 0x2B, 0x1A, 0, 0, 0, 3},
         FrameDecoder::Status::badLength},
        {"id frame shorter than type and id",
         {0x3D, 0x4A, 0x2D, 0x1C, 0, 0, 0, 7},
         FrameDecoder::Status::badLength},
    };
    for (const auto& c : cases) {
        // The bound is 1 << 20, which is 1048576, so the length 0x00100001 (1048577) is one byte
        // too many. The binary and id cases are shorter than the 4-byte type, or the 8 bytes of
        // type and id, that they must hold.
        FrameDecoder decoder(1 << 20);
        FrameLog log;
        EXPECT_EQ(decoder.feed(c.header, log), c.want) << c.name;
        // Even a good frame afterwards is refused: the stream is out of step.
        EXPECT_EQ(decoder.feed(encodeBinary(2), log), c.want) << c.name;
        EXPECT_TRUE(log.frames.empty()) << c.name;
    }
}

TEST(SimCodec, StreamsContentInSlicesWithoutBuffering) {
    Bytes content = pattern(131072, 3);
    Bytes wire = encodeBinary(kContentType, content);
    FrameDecoder decoder(1 << 20, kContentType);
    struct Slices : FrameSink {
        std::vector<std::size_t> sizes;
        Bytes data;
        int frames = 0, ends = 0;
        bool onFrame(const Frame&) override { return ++frames, true; }
        bool onContent(ByteView d) override {
            sizes.push_back(d.size());
            data.insert(data.end(), d.begin(), d.end());
            return true;
        }
        bool onContentEnd() override { return ++ends, true; }
    } sink;
    // Feeding 10000 bytes at a time splits the 131084-byte frame, a 12-byte prefix of header and
    // type plus 131072 content bytes, into 13 full feeds and a final 1084 bytes.
    for (std::size_t at = 0; at < wire.size(); at += 10000) {
        std::size_t n = std::min<std::size_t>(10000, wire.size() - at);
        ASSERT_EQ(decoder.feed(ByteView(wire).subspan(at, n), sink), FrameDecoder::Status::ok);
    }
    EXPECT_EQ(sink.data, content);
    // In streaming mode the content frame reaches the sink only through the content callbacks, not
    // through onFrame.
    EXPECT_EQ(sink.frames, 0);
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(sink.sizes.size(), 14u);  // one slice per read: the first after the 12-byte prefix
}

TEST(SimCodec, SinkCanStopDecoding) {
    struct StopAfterFirst : FrameSink {
        int frames = 0;
        // Returning false from onFrame asks the decoder to stop, and ++frames < 1 is already false
        // on the first frame.
        bool onFrame(const Frame&) override { return ++frames < 1; }
    } sink;
    Bytes two = encodeBinary(2);
    Bytes second = encodeBinary(2);
    two.insert(two.end(), second.begin(), second.end());
    FrameDecoder decoder;
    // The second frame is left undelivered, and feed reports stopped rather than ok.
    EXPECT_EQ(decoder.feed(two, sink), FrameDecoder::Status::stopped);
    EXPECT_EQ(sink.frames, 1);
}

}  // namespace
}  // namespace orvel::sim::test
