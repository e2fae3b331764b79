/*
 * Tests FrameReader, which turns a byte stream of framed messages into MsCmd deliveries. Each
 * stream is built with MsCmd's encoders or with hand-made headers, and a Collector records every
 * delivery. The tests check that cutting the stream into arbitrary reads changes nothing, and that
 * a bad header ends the feed call with an error result while the frames before it still arrive.
 * They also check that an unparsable payload is logged once and skipped while reading goes on, and
 * that reset called during a delivery ends the event. Every case uses a fresh reader, because a
 * reader keeps partial header and payload bytes between feed calls.
 */
#include "core/protocol/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace orvel {
namespace {

// One delivery flattened into comparable values, so a whole sequence of deliveries can be checked
// with operator== in one assertion.
struct Seen {
    std::string uuid;
    int64_t type;
    int64_t cmdId;
    std::string head;
    std::string params;  // wire text, or "absent"
    Bytes binData;
    bool operator==(const Seen&) const = default;
};

// Prints only the size of binData, so a failed comparison of large chunks stays readable.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.uuid << "," << s.type << "," << s.cmdId << "," << s.head << ","
              << s.params << "," << s.binData.size() << "}";
}

struct Collector {
    std::vector<Seen> seen;
    // The callback captures this, so the Collector must outlive every feed that uses it. A message
    // without params is recorded as "absent", and a missing binData becomes an empty vector.
    FrameReader::Deliver deliver() {
        return [this](const std::string& uuid, const MsCmdPtr& m) {
            seen.push_back({uuid, m->type, m->cmdId, m->head,
                            m->params ? jsonToWire(*m->params) : "absent",
                            m->binData ? *m->binData : Bytes{}});
        };
    }
};

// Writes the flag into bytes 0–3 and the payload size into bytes 4–7 with MsCmd's own integer
// writer, then appends the payload. Tests can therefore build frames with any flag and payload
// without MsCmd's encoders.
Bytes frame(int32_t flag, const Bytes& payload) {
    Bytes out(8);
    MsCmd::_intToByteList(flag, out.data());
    MsCmd::_intToByteList(static_cast<int64_t>(payload.size()), out.data() + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes textFrame(const std::string& s) {
    return frame(kFlagText, Bytes(s.begin(), s.end()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A stream with every frame kind and the awkward cases: empty payloads, a text heartbeat that must
// vanish, ids 42 and -1, and a multi-byte text.
Bytes sampleStream() {
    return concat({
        textFrame("bind_dev_by_windows{\"uuid\":\"17\",\"code\":0}"),
        textFrame("heart{\"anything\":1}"),
        MsCmd(1002, "", 42, Bytes{0, 0, 0, 1, 0, 0, 0, 9}).asUTF8Bytes(kFlagBinWithId),
        MsCmd(2).asUTF8Bytes(kFlagBin),
        textFrame("phone_app_notify{\"cmd\":\"设备\"}"),
        frame(kFlagText, {}),
        MsCmd(1000, "", -1, Bytes{'{', '}'}).asUTF8Bytes(kFlagBinWithId),
    });
}

// Matches sampleStream entry by entry, minus the heartbeat. A binary frame's id comes back as its
// uuid text ("42", "-1"), and a text frame's uuid comes from its "uuid" param. The final "{}"
// binary payload stays raw bytes with params absent.
std::vector<Seen> expectedSample() {
    return {
        {"17", -1, -1, "bind_dev_by_windows", "{\"uuid\":\"17\",\"code\":0}", {}},
        {"42", 1002, 42, "", "absent", {0, 0, 0, 1, 0, 0, 0, 9}},
        {"", 2, -1, "", "absent", {}},
        {"", -1, -1, "phone_app_notify", "{\"cmd\":\"设备\"}", {}},
        {"", -1, -1, "", "absent", {}},
        {"-1", 1000, -1, "", "absent", {'{', '}'}},
    };
}

TEST(FrameReader, SameMessagesWhereverTheStreamIsCut) {
    const Bytes stream = sampleStream();
    const auto expected = expectedSample();
    // Every single cut and every pair of cuts.
    for (size_t a = 0; a <= stream.size(); ++a) {
        // With a from 0 to size and b from a, every split into three reads is tried, including
        // empty reads, so any header or payload can be cut at any byte.
        for (size_t b = a; b <= stream.size(); ++b) {
            FrameReader reader;
            Collector c;
            const std::span<const uint8_t> s(stream);
            ASSERT_EQ(reader.feed(s.subspan(0, a), c.deliver()), FrameReader::Result::ok);
            ASSERT_EQ(reader.feed(s.subspan(a, b - a), c.deliver()), FrameReader::Result::ok);
            ASSERT_EQ(reader.feed(s.subspan(b), c.deliver()), FrameReader::Result::ok);
            ASSERT_EQ(c.seen, expected) << "cuts at " << a << " and " << b;
            // After the last complete frame the reader must be back waiting for a header, holding
            // no leftover bytes.
            EXPECT_TRUE(reader.waitHead());
        }
    }
    // Byte by byte.
    FrameReader reader;
    Collector c;
    // One byte per call makes every header and payload span many feeds.
    for (uint8_t byte : stream) reader.feed(std::span<const uint8_t>(&byte, 1), c.deliver());
    EXPECT_EQ(c.seen, expected);
}

TEST(FrameReader, LargeChunkFramesInUnevenReads) {
    // The pattern i*7+3, truncated to a byte, varies along the chunk, so a dropped or moved byte
    // breaks the comparison.
    Bytes chunk(131072);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + 3);
    // With kFlagBin a frame is 8 header bytes, 4 type bytes and the 131072-byte chunk: 131084
    // bytes. That step therefore reads exactly one frame per call, 1000 and 65536 cut frames
    // mid-payload, and 200000 spans a frame boundary.
    const Bytes one = MsCmd(1001, "", 99, chunk).asUTF8Bytes(kFlagBin);
    const Bytes stream = concat({one, one, one});
    for (size_t step : {1000u, 65536u, 131084u, 200000u}) {
        FrameReader reader;
        Collector c;
        for (size_t pos = 0; pos < stream.size(); pos += step) {
            // The last read is shortened to what remains, so steps that do not divide the
            // 393252-byte stream still feed every byte.
            const size_t n = std::min(step, stream.size() - pos);
            reader.feed(std::span<const uint8_t>(stream.data() + pos, n), c.deliver());
        }
        ASSERT_EQ(c.seen.size(), 3u) << step;
        for (const auto& s : c.seen) {
            EXPECT_EQ(s.type, 1001);
            EXPECT_EQ(s.cmdId, -1);  // the plain binary frame carries no id
            EXPECT_EQ(s.binData, chunk);
        }
    }
}

TEST(FrameReader, HeartbeatSplitKeepsHeaderBytes) {
    const Bytes hb = MsCmd(2).asUTF8Bytes(kFlagBin);
    FrameReader reader;
    Collector c;
    // A single byte of the 12-byte heartbeat must be kept in the header cache, and nothing is
    // delivered yet.
    reader.feed(std::span<const uint8_t>(hb.data(), 1), c.deliver());
    EXPECT_EQ(reader.headCacheSize(), 1u);
    EXPECT_TRUE(c.seen.empty());
    // The remaining 11 bytes complete the header and the type in one call.
    reader.feed(std::span<const uint8_t>(hb.data() + 1, 11), c.deliver());
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].type, 2);
    EXPECT_EQ(c.seen[0].uuid, "");
}

TEST(FrameReader, BadHeadersStopTheEvent) {
    struct Case {
        const char* name;
        Bytes header;
        FrameReader::Result result;
    };
    // Each header sits between two good frames. The unknown flag differs from the text header's
    // flag only in its last byte. Read as signed, 0xFFFFFFF0 is -16, 0x01000001 is one byte over
    // 16 MiB and 0x00100001 is one byte over 1 MiB. An exact 16 MiB length is still too long for
    // text.
    const Case cases[] = {
        {"zero flag", {0, 0, 0, 0, 0, 0, 0, 0}, FrameReader::Result::flagError},
        {"unknown flag", {0x1A, 0x2B, 0x3C, 0x4E, 0, 0, 0, 1}, FrameReader::Result::flagError},
        {"negative length",
         {0x4D, 0x3C, 0x2B, 0x1A, 0xFF, 0xFF, 0xFF, 0xF0},
         FrameReader::Result::lengthError},
        {"length beyond 16 MiB",
         {0x4D, 0x3C, 0x2B, 0x1A, 0x01, 0x00, 0x00, 0x01},
         FrameReader::Result::lengthError},
        {"text frame beyond 1 MiB",
         {0x1A, 0x2B, 0x3C, 0x4D, 0x00, 0x10, 0x00, 0x01},
         FrameReader::Result::lengthError},
        {"16 MiB text frame",
         {0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x00, 0x00, 0x00},
         FrameReader::Result::lengthError},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        Collector col;
        const Bytes stream =
            concat({MsCmd(5).asUTF8Bytes(kFlagBin), c.header, MsCmd(6).asUTF8Bytes(kFlagBin)});
        // The error ends the whole call, so the well-formed frame of type 6 after the bad header
        // is never read.
        EXPECT_EQ(reader.feed(stream, col.deliver()), c.result) << c.name;
        ASSERT_EQ(col.seen.size(), 1u) << c.name;  // the frame before is delivered, nothing after
        EXPECT_EQ(col.seen[0].type, 5);
    }
}

TEST(FrameReader, LengthLimitsDependOnTheFrameKind) {
    // Checked on the header alone: nothing of the payload has to arrive.
    struct Case {
        const char* name;
        int32_t flag;
        int32_t length;
        FrameReader::Result result;
    };
    // The text limit is inclusive: 1 << 20 passes and one byte more fails. The binary kinds accept
    // far larger lengths, 16 << 20 included.
    const Case cases[] = {
        {"text at 1 MiB", kFlagText, 1 << 20, FrameReader::Result::ok},
        {"text over 1 MiB", kFlagText, (1 << 20) + 1, FrameReader::Result::lengthError},
        {"chunk frame over 1 MiB", kFlagBin, (1 << 20) + 1, FrameReader::Result::ok},
        {"frame with id at 16 MiB", kFlagBinWithId, 16 << 20, FrameReader::Result::ok},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        Collector col;
        Bytes header(8);
        MsCmd::_intToByteList(c.flag, header.data());
        MsCmd::_intToByteList(c.length, header.data() + 4);
        // Only the 8-byte header is fed. An accepted length leaves the reader waiting for the
        // payload (waitHead false), and a rejected one leaves it waiting for a header.
        EXPECT_EQ(reader.feed(header, col.deliver()), c.result) << c.name;
        EXPECT_EQ(reader.waitHead(), c.result != FrameReader::Result::ok) << c.name;
    }
}

TEST(FrameReader, HostileJsonIsDroppedWithAnErrorEntry) {
    test::Sandbox sandbox;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string values = "x{\"a\":[";
    // The loop adds kMaxJsonValues zeros and the tail adds one more, so the array alone is one
    // value over the limit.
    for (size_t i = 0; i < kMaxJsonValues; ++i) values += "0,";
    values += "0]}";
    const Bytes good = MsCmd(7).asUTF8Bytes(kFlagBin);
    struct Case {
        const char* name;
        Bytes frame;
    };
    // The notification case wraps 64 arrays in the outer object: 65 levels, one over the 64 that
    // are accepted.
    const Case cases[] = {
        {"array 100,000 deep", textFrame("bind_dev_by_windows{\"uuid\":\"1\",\"a\":" + deep + "}")},
        {"notification 65 deep", textFrame("phone_app_notify{\"cmd\":" + std::string(64, '[') +
                                           std::string(64, ']') + "}")},
        {"more values than allowed", textFrame(values)},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        Collector col;
        // Counting before and after shows exactly one new JSON error entry per dropped frame, and
        // feed still returns ok because the header was sound.
        const size_t errorsBefore = sandbox.count(": ERROR - FormatException: JSON");
        EXPECT_EQ(reader.feed(concat({c.frame, good}), col.deliver()), FrameReader::Result::ok)
            << c.name;
        ASSERT_EQ(col.seen.size(), 1u) << c.name;
        EXPECT_EQ(col.seen[0].type, 7) << c.name;
        EXPECT_EQ(sandbox.count(": ERROR - FormatException: JSON"), errorsBefore + 1) << c.name;
    }

    // 64 levels are still a message; brackets inside strings do not count.
    FrameReader reader;
    Collector col;
    // The 100 '[' inside the string do not count. The object plus 63 arrays make 64 levels, which
    // is still delivered with head "x".
    const std::string nested = "x{\"s\":\"" + std::string(100, '[') +
                               "\",\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
    reader.feed(textFrame(nested), col.deliver());
    ASSERT_EQ(col.seen.size(), 1u);
    EXPECT_EQ(col.seen[0].head, "x");
}

TEST(FrameReader, UnparsablePayloadsAreDroppedAndLoggedThenReadingGoesOn) {
    test::Sandbox sandbox;
    const Bytes good = MsCmd(7).asUTF8Bytes(kFlagBin);
    struct Case {
        const char* name;
        Bytes frame;
    };
    // Every header here is valid, but the payload cannot become a message. The cases are a missing
    // value, an overlong UTF-8 encoding, a numeric uuid, binary payloads shorter than the 4-byte
    // type or than the 8 bytes of type and id, and a stray closing brace.
    const Case cases[] = {
        {"malformed json", textFrame("x{\"a\":}")},
        {"invalid utf-8", frame(kFlagText, {'h', 0xC0, 0xAF})},
        {"uuid not text", textFrame("x{\"uuid\":17}")},
        {"binary shorter than its type", frame(kFlagBin, {0, 1})},
        {"binary with id shorter than type and id", frame(kFlagBinWithId, {0, 0, 0, 1, 0})},
        {"json that is not an object", textFrame("x{\"a\":1}}")},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        Collector col;
        const size_t errorsBefore = sandbox.count(": ERROR - ");
        EXPECT_EQ(reader.feed(concat({c.frame, good}), col.deliver()), FrameReader::Result::ok)
            << c.name;
        ASSERT_EQ(col.seen.size(), 1u) << c.name;
        EXPECT_EQ(col.seen[0].type, 7) << c.name;
        // The broad ": ERROR - " match also covers the failures that are not JSON. Each case must
        // add exactly one entry.
        EXPECT_EQ(sandbox.count(": ERROR - "), errorsBefore + 1) << c.name;
    }
}

TEST(FrameReader, ResetInsideDeliveryDropsTheRestOfTheEvent) {
    FrameReader reader;
    int delivered = 0;
    const Bytes stream = concat({MsCmd(1).asUTF8Bytes(kFlagBin), MsCmd(2).asUTF8Bytes(kFlagBin)});
    // reset runs inside the first delivery, and the type-2 frame already in the same buffer must
    // then not be delivered.
    reader.feed(stream, [&](const std::string&, const MsCmdPtr&) {
        ++delivered;
        reader.reset();
    });
    EXPECT_EQ(delivered, 1);
    // After the reset the reader waits for a new header.
    EXPECT_TRUE(reader.waitHead());
    EXPECT_EQ(reader.flag(), kFlagBin);  // the last flag survives a reset
}

}  // namespace
}  // namespace orvel
