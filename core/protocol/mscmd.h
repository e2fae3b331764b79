// One protocol message, text or binary, and its three frame encodings. Also the carrier of
// connection result codes.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

class MsCmd;
using MsCmdPtr = std::shared_ptr<MsCmd>;

constexpr int32_t kFlagText = 0x1A2B3C4D;       // head + JSON text
constexpr int32_t kFlagBinWithId = 0x3D4A2D1C;  // type, cmdId, payload
constexpr int32_t kFlagBin = 0x4D3C2B1A;        // type, payload
constexpr size_t kFrameHeaderSize = 8;

// What JSON from a peer may hold. Our messages are a few hundred bytes, a few levels deep; a
// parsed value costs up to ~40 times its text, and formatting or copying a value recurses per
// level, so each bound is checked on the text before any value is built.
constexpr size_t kMaxJsonTextBytes = 1024 * 1024;
constexpr int kMaxJsonDepth = 64;
constexpr size_t kMaxJsonValues = 16 * 1024;

// Raises (FormatException) when text is longer, deeper or holds more values than the bounds
// above allow. Brackets inside strings do not count.
void checkJsonBounds(std::string_view text);

// Process-wide request numbering: take() returns the current value and advances it.
struct CmdIdCounter {
    static int64_t take();
    static int64_t peek();
};
inline int64_t nextCmdId() {
    return CmdIdCounter::take();
}

// Signed 32-bit big-endian value of the first four bytes; 0 when there are fewer.
int32_t getDecodeCmd(std::span<const uint8_t> bytes);

class MsCmd {
  public:
    std::optional<Json> params;  // insertion-ordered object when present
    int64_t type = -1;
    bool _isBin = true;
    std::optional<Bytes> binData;
    int64_t cmdId = -1;
    std::string head;

    MsCmd() = default;
    explicit MsCmd(int64_t type, std::string head = "", int64_t cmdId = -1,
                   std::optional<Bytes> binData = std::nullopt,
                   std::optional<Json> params = std::nullopt);

    static MsCmdPtr make(int64_t type) { return std::make_shared<MsCmd>(type); }
    // A received text message; malformed JSON raises.
    static MsCmdPtr fromString(std::string_view text);
    // A binary message whose payload is the map as JSON text.
    static MsCmdPtr fromMap(int64_t type, int64_t cmdId, const Json& map);

    void addParam(const std::string& key, Json value);
    void addParams(const Json& map);
    // The value under key; for a binary message the payload is decoded as JSON on first use.
    // Raises on a payload that is not strict UTF-8 or not a JSON object text.
    std::optional<Json> getParam(const std::string& key);

    Bytes asUTF8Bytes(int32_t flag) const;
    Bytes asHTTPBytes() const;
    // Header and fixed fields of a binary frame, without binData, for gather writes. Returns the
    // number of bytes written into out (at most 16).
    size_t encodeBinaryPrefix(int32_t flag, uint8_t out[16]) const;
    // The log's form; the parameters are shown within the log's limit for peer text.
    std::string toString() const;
    // The same text, appended to `out`.
    void appendText(std::string& out) const;

    static void _intToByteList(int64_t value, uint8_t out[4]);
    static Json _toMap(std::string_view text);

  private:
    std::string textPayload() const;
    Bytes textFrame(int32_t flag) const;
};

// "{k: v, k2: [1, 2]}" — the log's form of a JSON value: texts unquoted. At most limit bytes,
// then how many were left out (a peer's value is shown in part only). Needs no stack per level.
std::string jsonToLogText(const Json& value, size_t limit);
// The same within the log's limit for peer text.
std::string jsonToLogText(const Json& value);
// JSON text as it travels: compact, UTF-8 as is, only quote, backslash and controls escaped.
std::string jsonToWire(const Json& value);

}  // namespace orvel
