/*
 * Tests MsCmd: the exact bytes written for each frame kind, and how params are added, cached and
 * decoded. It also covers how text splits into a head and JSON, how messages print for logs with
 * peer text cut to a byte limit, and how JSON beyond its depth, count or size bounds is refused. A
 * last group covers what getUploadProtocolBin builds for an upload. Expected frames are written
 * byte by byte, so a change in field order, width or byte order shows up as a mismatch.
 */
#include "core/protocol/mscmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/print.h"
#include "core/connection/upload_item.h"

namespace orvel {
namespace {

// Narrows each int to one byte, so expected frames can be written as hex literals.
Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(MsCmdEncoding, WorkedFramesByteForByte) {
    MsCmd heartbeat(2);
    // 12 bytes: the 4-byte flag, length 4 (only the type follows), then type 2 as 4 big-endian
    // bytes.
    EXPECT_EQ(heartbeat.asUTF8Bytes(kFlagBin),
              hex({0x4D, 0x3C, 0x2B, 0x1A, 0, 0, 0, 4, 0, 0, 0, 2}));

    MsCmd textMsg;
    textMsg._isBin = false;
    textMsg.head = "ab";
    textMsg.addParam("k", 1);
    // Length 9 is the head "ab" (2 bytes) plus {"k":1} (7 bytes) with no separator. A text message
    // writes no type.
    EXPECT_EQ(textMsg.asUTF8Bytes(kFlagText), hex({0x1A, 0x2B, 0x3C, 0x4D, 0, 0, 0, 9, 0x61, 0x62,
                                                   0x7B, 0x22, 0x6B, 0x22, 0x3A, 0x31, 0x7D}));

    MsCmd session(1009, "", 5, text("{}"));
    // Length 0x0A is 10 bytes: type 1009 as 0x03F1, id 5, and the two bytes of "{}".
    EXPECT_EQ(session.asUTF8Bytes(kFlagBinWithId), hex({0x3D, 0x4A, 0x2D, 0x1C, 0, 0, 0, 0x0A, 0, 0,
                                                        0x03, 0xF1, 0, 0, 0, 5, 0x7B, 0x7D}));
}

TEST(MsCmdEncoding, BinaryFrameKindsAndIds) {
    MsCmd bare(7);
    EXPECT_EQ(bare.asUTF8Bytes(kFlagBin).size(), 12u);
    // A message built without an id writes -1 as 0xFFFFFFFF when the id flag asks for one. Length
    // 8 covers the type and the id.
    EXPECT_EQ(bare.asUTF8Bytes(kFlagBinWithId),
              hex({0x3D, 0x4A, 0x2D, 0x1C, 0, 0, 0, 8, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}));

    MsCmd withId(1000, "", 7, text("x"));
    // With the plain binary flag the id 7 is left out: length 5 covers type 1000 (0x03E8) and 'x'.
    EXPECT_EQ(withId.asUTF8Bytes(kFlagBin),
              hex({0x4D, 0x3C, 0x2B, 0x1A, 0, 0, 0, 5, 0, 0, 0x03, 0xE8, 'x'}));
    EXPECT_EQ(withId.asUTF8Bytes(kFlagBinWithId),
              hex({0x3D, 0x4A, 0x2D, 0x1C, 0, 0, 0, 9, 0, 0, 0x03, 0xE8, 0, 0, 0, 7, 'x'}));
    // Even the text flag on a binary message writes no id.
    EXPECT_EQ(withId.asUTF8Bytes(kFlagText).size(), 13u);

    // Negative values go out as their low 32 bits.
    MsCmd negative(-2, "", -1);
    const Bytes bytes = negative.asUTF8Bytes(kFlagBinWithId);
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.end()),
              hex({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}));

    uint8_t prefix[16];
    // encodeBinaryPrefix writes the header, type and id, 16 bytes here, and returns that count.
    // The bytes must equal the start of the full encoding, and the payload is not included.
    ASSERT_EQ(withId.encodeBinaryPrefix(kFlagBinWithId, prefix), 16u);
    const Bytes whole = withId.asUTF8Bytes(kFlagBinWithId);
    EXPECT_EQ(Bytes(prefix, prefix + 16), Bytes(whole.begin(), whole.begin() + 16));
}

TEST(MsCmdEncoding, TextPayloads) {
    MsCmd absent(5, "x");
    // With no params the payload is the head followed by "null": "xnull", length 5.
    const Bytes http = absent.asHTTPBytes();
    EXPECT_EQ(Bytes(http.begin(), http.begin() + 8), hex({0x1A, 0x2B, 0x3C, 0x4D, 0, 0, 0, 5}));
    EXPECT_EQ(std::string(http.begin() + 8, http.end()), "xnull");

    MsCmd chinese(-1, "bind");
    // The value holds a quote, a backslash and the control byte 0x01.
    chinese.addParam("名", "设备\"\\\x01");
    const Bytes bytes = chinese.asHTTPBytes();
    const std::string payload(bytes.begin() + 8, bytes.end());
    EXPECT_EQ(payload, "bind{\"名\":\"设备\\\"\\\\\\u0001\"}");
    // The length sits in bytes 4–7 and must equal the payload's UTF-8 byte count.
    EXPECT_EQ(getDecodeCmd(std::span<const uint8_t>(bytes.data() + 4, 4)),
              static_cast<int32_t>(payload.size()));  // bytes, not characters
}

TEST(MsCmdParams, AddParamKeepsPositionAndGetParamDecodesOnce) {
    MsCmd m(1);
    m.addParam("a", 1);
    m.addParam("b", 2);
    // Setting "a" again replaces its value but keeps its first position, so the wire order stays
    // a, b.
    m.addParam("a", 3);
    EXPECT_EQ(jsonToWire(*m.params), "{\"a\":3,\"b\":2}");

    // On a binary message, getParam reads the binary payload as a JSON object the first time it is
    // called.
    auto bin = MsCmd::fromMap(1000, 3, Json{{"breakPoint", 1024}});
    EXPECT_EQ(bin->getParam("breakPoint"), Json(1024));
    bin->binData = text("{\"breakPoint\":1}");  // decoded once: later calls reuse the map
    EXPECT_EQ(bin->getParam("breakPoint"), Json(1024));
    EXPECT_FALSE(bin->getParam("missing").has_value());

    MsCmd broken(1000, "", 1, hex({'{', 0xC3, '}'}));
    // 0xC3 starts a two-byte UTF-8 sequence that '}' cannot continue, so decoding throws and
    // params stays unset rather than holding a partial map.
    EXPECT_THROW(broken.getParam("x"), std::exception);
    EXPECT_FALSE(broken.params.has_value());

    MsCmd notObject(1000, "", 1, text("no brace"));
    // A payload that is not a JSON object gives no value, but params is left set to an empty
    // object.
    EXPECT_FALSE(notObject.getParam("x").has_value());
    EXPECT_TRUE(notObject.params->empty());
}

TEST(MsCmdParsing, FromStringCases) {
    struct Case {
        std::string input;
        std::string head;
        bool hasParams;
        std::string paramsWire;
    };
    // Text splits at the brace. With no brace the whole text is the head and there are no params,
    // and a leading brace gives an empty head. "abc{def" keeps head "abc" with an empty object.
    const Case cases[] = {
        {"plainword", "plainword", false, ""},
        {"{\"a\":1}", "", true, "{\"a\":1}"},
        {"abc{def", "abc", true, "{}"},
        {"bind_dev_by_windows{\"uuid\":\"17\",\"code\":0}", "bind_dev_by_windows", true,
         "{\"uuid\":\"17\",\"code\":0}"},
    };
    for (const auto& c : cases) {
        auto m = MsCmd::fromString(c.input);
        EXPECT_EQ(m->head, c.head) << c.input;
        EXPECT_EQ(m->type, -1);
        EXPECT_EQ(m->cmdId, -1);
        EXPECT_FALSE(m->_isBin);
        ASSERT_EQ(m->params.has_value(), c.hasParams) << c.input;
        if (c.hasParams) {
            EXPECT_EQ(jsonToWire(*m->params), c.paramsWire);
        }
    }
    // A missing value, and an array where a key belongs, both throw instead of giving a message.
    EXPECT_THROW(MsCmd::fromString("x{\"a\":}"), std::exception);
    EXPECT_THROW(MsCmd::fromString("x{[1]}"), std::exception);
}

TEST(MsCmdParsing, GetDecodeCmd) {
    const Bytes min = hex({0x80, 0, 0, 0});
    // The first four bytes form a signed big-endian value, so a set top bit gives INT32_MIN.
    EXPECT_EQ(getDecodeCmd(min), INT32_MIN);
    const Bytes shortBytes = hex({0, 0, 1});
    // Fewer than four bytes give 0, and bytes past the fourth are ignored, as the five-byte flag
    // case shows.
    EXPECT_EQ(getDecodeCmd(shortBytes), 0);
    const Bytes flag = hex({0x3D, 0x4A, 0x2D, 0x1C, 9});
    EXPECT_EQ(getDecodeCmd(flag), kFlagBinWithId);
}

TEST(MsCmdText, ToStringForLogs) {
    // Absent params print as null. Keys and strings print without quotes, and nested values use ",
    // " separators.
    EXPECT_EQ(MsCmd(2).toString(), "msCmd: type:2, _isBin:true, head:, params: null");
    auto m = MsCmd::fromString("h{\"a\":\"x\",\"b\":[1,{\"c\":null}]}");
    EXPECT_EQ(m->toString(),
              "msCmd: type:-1, _isBin:false, head:h, params: {a: x, b: [1, {c: null}]}");
}

TEST(MsCmdText, DeepValuesFormatWithoutRecursion) {
    // Built here rather than parsed (parsing refuses it): formatting must not need a stack frame
    // per level.
    Json deep = Json::array();
    // Each pass moves the current array into a new outer one, giving 100,000 wrappers around an
    // empty array without any parsing.
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    MsCmd m(1000);
    m.addParam("a", std::move(deep));
    const std::string text = m.toString();
    EXPECT_TRUE(text.starts_with("msCmd: type:1000, _isBin:true, head:, params: {a: [[[["))
        << text.substr(0, 80);
    // 100,001 of each bracket (the innermost array included) plus "{a: " and "}", cut to the limit.
    const size_t full = 4 + 200002 + 1;
    // The suffix reports the full length minus the shown limit.
    const size_t shown = logLimits().peerTextBytes;
    EXPECT_TRUE(text.ends_with("... (" + std::to_string(full - shown) + " bytes left out)"))
        << text.size();
}

TEST(MsCmdText, PeerValuesAreCutWithTheCountOfWhatWasLeftOut) {
    const size_t limit = logLimits().peerTextBytes;
    struct Case {
        const char* name;
        Json value;
        std::string expected;
    };
    const std::string big(limit + 1000, 'x');
    // "中" is 3 bytes: a cut never splits it.
    const std::string chinese = std::string(limit - 1, 'y') + "中中";
    // In "long text", "{k: " takes 4 bytes of the limit, leaving limit-4 bytes of the value. The
    // full text is limit+1005 bytes ("{k: ", the value, "}"), so 1005 are left out. The first "中"
    // spans bytes limit-1 to limit+1, so that cut moves back to limit-1 and all 6 bytes of the two
    // characters are left out.
    const Case cases[] = {
        {"short value untouched", Json{{"a", "b"}}, "{a: b}"},
        {"long text", Json{{"k", big}},
         "{k: " + big.substr(0, limit - 4) + "... (1005 bytes left out)"},
        {"cut before a multi-byte character", Json(chinese),
         std::string(limit - 1, 'y') + "... (6 bytes left out)"},
        {"exactly at the limit", Json(std::string(limit, 'z')), std::string(limit, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonToLogText(c.value), c.expected) << c.name;

    auto item = MsCmd::fromString("h{\"a\":1}");
    EXPECT_EQ(item->toString(), "msCmd: type:-1, _isBin:false, head:h, params: {a: 1}");
    // A text message's head is peer text too.
    auto longHead = MsCmd::fromString(std::string(limit + 10, 'h'));
    // The head is cut to limit bytes with its own suffix, separately from params.
    EXPECT_EQ(longHead->toString(),
              "msCmd: type:-1, _isBin:false, head:" + std::string(limit, 'h') +
                  "... (10 bytes left out), params: null");
    MsCmd bare(5);
    EXPECT_EQ(bare.toString(), "msCmd: type:5, _isBin:true, head:, params: null");
}

TEST(MsCmdParsing, JsonBeyondItsBoundsRaisesBeforeAnyValueIsBuilt) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepMap = "{\"breakPoint\":" + deep + "}";
    struct Case {
        const char* name;
        std::string text;
    };
    // The 64 '{' inside the outer object make 65 levels. The last case is 8 bytes of JSON syntax
    // over kMaxJsonTextBytes.
    const Case cases[] = {
        {"100,000 deep", deepMap},
        {"65 deep", "{\"a\":" + std::string(64, '{') + std::string(64, '}') + "}"},
        {"longer than 1 MiB", "{\"a\":\"" + std::string(kMaxJsonTextBytes, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(MsCmd::_toMap(c.text), std::runtime_error) << c.name;
        // A device's 1000 reply: the binary payload is decoded on first use.
        MsCmd reply(1000, "", 3, Bytes(c.text.begin(), c.text.end()));
        EXPECT_THROW(reply.getParam("breakPoint"), std::runtime_error) << c.name;
        EXPECT_FALSE(reply.params.has_value()) << c.name;
    }
    // Brackets, braces and an escaped quote inside a string add no nesting and come back
    // unchanged.
    EXPECT_EQ(MsCmd::_toMap("{\"a\":\"{{{{\\\"[[[\"}")["a"], "{{{{\"[[[");
}

TEST(UploadProtocol, UploadFileMessage) {
    const std::string u = "0b7c6f1e-1111-4a4a-8b8b-123456789abc";
    // Each call takes the next cmdId, so three calls in a row give consecutive ids.
    auto image = getUploadProtocolBin("a", "/x/a.jpg", u, 0, "s1", OrvelAssetType::image);
    auto thumb = getUploadProtocolBin("a", "/x/a.jpg", u, 10, "s1", OrvelAssetType::thumbImage);
    // 5,000,000,000 does not fit in 32 bits, so fileSize must stay a 64-bit integer.
    auto video =
        getUploadProtocolBin("v", "/x/v.mp4", u, 5'000'000'000LL, "s1", OrvelAssetType::video);
    EXPECT_EQ(thumb->cmdId, image->cmdId + 1);
    EXPECT_EQ(video->cmdId, thumb->cmdId + 1);

    struct Expect {
        MsCmdPtr msg;
        std::string filename;
        int type;
        int64_t size;
    };
    // filename is the timestamp with .jpg or .mp4 by kind. The type codes are 0 for an image, 1
    // for a thumbnail and 3 for a video, and fileId repeats the message's cmdId.
    for (const auto& e : {Expect{image, u + ".jpg", 0, 0}, Expect{thumb, u + ".jpg", 1, 10},
                          Expect{video, u + ".mp4", 3, 5'000'000'000LL}}) {
        EXPECT_EQ(e.msg->type, 1000);
        EXPECT_TRUE(e.msg->_isBin);
        const Json body = Json::parse(e.msg->binData->begin(), e.msg->binData->end());
        EXPECT_EQ(body.size(), 7u);
        EXPECT_EQ(body["filename"], e.filename);
        EXPECT_TRUE(body["fileSize"].is_number_integer());
        EXPECT_EQ(body["fileSize"].get<int64_t>(), e.size);
        EXPECT_EQ(body["timestamp"], u);
        EXPECT_EQ(body["type"], e.type);
        EXPECT_EQ(body["fileId"].get<int64_t>(), e.msg->cmdId);
        EXPECT_EQ(body["sessionId"], "s1");
    }
}

// The message's text is written directly: it must be byte for byte what the map gives as JSON,
// whatever the names hold, and text that is not UTF-8 is refused as the map refuses it.
TEST(UploadProtocol, UploadFileMessageTextIsTheMapsWireForm) {
    struct Case {
        const char* what;
        std::string assetId, timestamp, sessionId;
        OrvelAssetType kind;
        int64_t size;
    };
    const std::string u = "0b7c6f1e-1111-4a4a-8b8b-123456789abc";
    const Case cases[] = {
        {"plain", "photo_1", u, "windows_X_1", OrvelAssetType::image, 2048},
        {"video, large size", "v", u, "s", OrvelAssetType::video, 5'000'000'000LL},
        {"quote and backslash", "a\"b\\c", u, "s\"1", OrvelAssetType::thumbImage, 0},
        {"controls and DEL", std::string("a\n\t\x01\x1f\x7f", 6), "t\r", "s\b\f",
         OrvelAssetType::image, 1},
        {"Chinese and emoji", "照片_1", "名字", "会话\xF0\x9F\x98\x80", OrvelAssetType::image, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg =
            getUploadProtocolBin(c.assetId, "/x/a.jpg", c.timestamp, c.size, c.sessionId, c.kind);
        // The map is filled in the key order the message text must follow, and jsonToWire gives
        // the reference bytes. Quotes, backslashes, control bytes, DEL, Chinese text and a
        // four-byte emoji must all match exactly.
        Json map = Json::object();
        map["filename"] = c.timestamp + (c.kind == OrvelAssetType::video ? ".mp4" : ".jpg");
        map["fileSize"] = c.size;
        map["timestamp"] = c.timestamp;
        map["type"] = assetTypeCode(c.kind);
        map["fileId"] = msg->cmdId;
        map["assetId"] = c.assetId;
        map["sessionId"] = c.sessionId;
        const std::string wire = jsonToWire(map);
        EXPECT_EQ(std::string(msg->binData->begin(), msg->binData->end()), wire);
        EXPECT_EQ(msg->type, 1000);
        EXPECT_TRUE(msg->_isBin);
    }
    // 0xFF never occurs in UTF-8 and "\xC0\xAF" is an overlong encoding. Either one, as assetId or
    // as sessionId, makes the call throw.
    for (const std::string bad : {"a\xFF", "\xC0\xAF"}) {
        EXPECT_ANY_THROW(getUploadProtocolBin(bad, "/x/a.jpg", u, 1, "s", OrvelAssetType::image));
        EXPECT_ANY_THROW(getUploadProtocolBin("a", "/x/a.jpg", u, 1, bad, OrvelAssetType::image));
    }
}

}  // namespace
}  // namespace orvel
