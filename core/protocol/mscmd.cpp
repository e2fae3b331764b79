/*
 * Builds, parses, frames and logs protocol messages. Incoming JSON text passes checkJsonBounds
 * before the parser sees it. A binary payload is parsed only when getParam first asks for a
 * parameter, and the result is kept in params. Every outgoing frame starts with an 8-byte
 * big-endian header (flag, body length), followed by head plus compact JSON, or by type, optional
 * cmdId and binData. Log text comes from an iterative walker writing into a sink that stops at a
 * byte limit on a UTF-8 boundary but keeps counting.
 */
#include "core/protocol/mscmd.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/base/print.h"
#include "core/protocol/utf8.h"

namespace orvel {
namespace {

// One counter for every take() in the process; it starts at 1 and only moves inside take().
int64_t g_nextCmdId = 1;

// Output that stops growing at its limit but keeps counting, so a cut can say how much it left.
class LogTextSink {
  public:
    // limit_ is an absolute size of out, so the limit counts only bytes appended through this
    // sink, not what out already held.
    LogTextSink(std::string& out, size_t limit) : out_(out), limit_(out.size() + limit) {}

    void put(std::string_view text) {
        // Counted before the full check, so text offered after the cut still adds to the left-out
        // total.
        total_ += text.size();
        if (full_) return;
        const size_t room = limit_ - out_.size();
        if (text.size() <= room) {
            out_.append(text);
            return;
        }
        // Steps back from the cut while the byte there is a continuation byte (10xxxxxx), so no
        // character is split. Example: limit 5 with 4 bytes written, then the bytes C3 A9 78
        // arrive. Room is 1, byte 1 is a continuation, keep becomes 0, nothing is appended, and
        // shownAtCut_ is 7 - 3 + 0 = 4.
        size_t keep = room;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
        out_.append(text.substr(0, keep));
        shownAtCut_ = total_ - text.size() + keep;
        full_ = true;
    }

    void finish() {
        // The left-out count is every byte offered minus those shown; output that fit appends
        // nothing.
        if (full_) out_ += leftOutText(total_ - shownAtCut_);
    }

  private:
    std::string& out_;
    const size_t limit_;
    size_t total_ = 0;
    size_t shownAtCut_ = 0;
    bool full_ = false;
};

void putScalar(LogTextSink& sink, const Json& v) {
    if (v.is_string()) {
        sink.put(v.get_ref<const std::string&>());
    } else {
        // Numbers, booleans and null keep their JSON form; strings go out unquoted and unescaped.
        sink.put(v.dump());
    }
}

// Iterative: a value of any depth is formatted with one explicit stack on the heap.
void appendLogText(std::string& out, const Json& root, size_t limit) {
    struct Level {
        Json::const_iterator it, end;
        bool object;
        bool first;
    };
    LogTextSink sink(out, limit);
    // Each level holds its container's iterators, so depth costs heap memory, not call stack. The
    // walk runs to the end even after the sink is full, which keeps the left-out count exact.
    std::vector<Level> stack;
    auto open = [&](const Json& v) {
        if (v.is_object() || v.is_array()) {
            sink.put(v.is_object() ? "{" : "[");
            stack.push_back({v.cbegin(), v.cend(), v.is_object(), true});
        } else {
            putScalar(sink, v);
        }
    };
    open(root);
    while (!stack.empty()) {
        // A reference into the vector stays valid only until open pushes, which is why the
        // iterator is advanced before the call.
        auto& level = stack.back();
        if (level.it == level.end) {
            const bool object = level.object;
            stack.pop_back();
            sink.put(object ? "}" : "]");
            continue;
        }
        // Example: the array [1, {"a":"x"}] comes out as [1, {a: x}], with keys unquoted as well.
        if (!level.first) sink.put(", ");
        level.first = false;
        if (level.object) {
            sink.put(level.it.key());
            sink.put(": ");
        }
        const Json& child = *level.it;
        ++level.it;
        open(child);  // may grow the stack: level is not used after this
    }
    sink.finish();
}

void putBe32(uint8_t* out, int64_t value) {
    // Only the low 32 bits are written, big-endian: 258 becomes 00 00 01 02 and -1 becomes FF FF
    // FF FF.
    const auto v = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

}  // namespace

int64_t CmdIdCounter::take() {
    const int64_t id = g_nextCmdId;
    // Ids stay within the signed 32-bit range of the wire.
    g_nextCmdId = id >= INT32_MAX ? 1 : id + 1;
    return id;
}

int64_t CmdIdCounter::peek() {
    return g_nextCmdId;
}

int32_t getDecodeCmd(std::span<const uint8_t> b) {
    // Fewer than four bytes read as 0 instead of failing; bytes FF FF FF FE give -2 through the
    // signed cast.
    if (b.size() < 4) return 0;
    const uint32_t v =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    return static_cast<int32_t>(v);
}

std::string jsonToLogText(const Json& value, size_t limit) {
    std::string out;
    appendLogText(out, value, limit);
    return out;
}

std::string jsonToLogText(const Json& value) {
    return jsonToLogText(value, logLimits().peerTextBytes);
}

void checkJsonBounds(std::string_view text) {
    // Length is checked first, so an oversized text is refused before the byte scan.
    if (text.size() > kMaxJsonTextBytes) {
        throw std::runtime_error("FormatException: JSON text of " + std::to_string(text.size()) +
                                 " bytes is longer than " + std::to_string(kMaxJsonTextBytes));
    }
    int depth = 0;
    // Starts at 1 for the top-level value.
    size_t values = 1;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the escaped character, so an escaped quote does not end the
            // string; bracket characters inside strings never count.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // Checked on every opener: "[[[" reaches depth 3, and the 65th nested level raises
                // before Json::parse recurses into it.
                if (++depth > kMaxJsonDepth) {
                    throw std::runtime_error("FormatException: JSON nested deeper than " +
                                             std::to_string(kMaxJsonDepth) + " levels");
                }
                break;
            case ']':
            case '}':
                --depth;
                break;
            case ',':
            case ':':
                // Every member or element after the first adds a comma, every member a colon:
                // together an upper bound of the values (keys included).
                if (++values > kMaxJsonValues) {
                    throw std::runtime_error("FormatException: JSON text holds more than " +
                                             std::to_string(kMaxJsonValues) + " values");
                }
                break;
            default:
                break;
        }
    }
}

std::string jsonToWire(const Json& value) {
    // dump() escapes only quote, backslash and controls when ensure_ascii is off; invalid UTF-8
    // raises instead of reaching the wire.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// A constructed message is binary; fromString is where text messages come from.
MsCmd::MsCmd(int64_t type_, std::string head_, int64_t cmdId_, std::optional<Bytes> binData_,
             std::optional<Json> params_)
    : params(std::move(params_)),
      type(type_),
      _isBin(true),
      binData(std::move(binData_)),
      cmdId(cmdId_),
      head(std::move(head_)) {}

MsCmdPtr MsCmd::fromString(std::string_view text) {
    auto msg = std::make_shared<MsCmd>();
    msg->type = -1;
    msg->_isBin = false;
    // Everything before the first brace is the head. Example: login{"uuid":"7"} gives head login
    // and params holding uuid "7". A text with no brace is all head, and params stays empty.
    const auto brace = text.find('{');
    if (brace == std::string_view::npos) {
        msg->head = std::string(text);
        return msg;
    }
    // Parse first so that a malformed text leaves nothing half-built.
    Json map = _toMap(text.substr(brace));
    msg->head = std::string(text.substr(0, brace));
    msg->params = std::move(map);
    return msg;
}

MsCmdPtr MsCmd::fromMap(int64_t type, int64_t cmdId, const Json& map) {
    const std::string text = jsonToWire(map);
    // params stays empty; getParam later parses binData back into a map.
    auto msg = std::make_shared<MsCmd>(type, "", cmdId, Bytes(text.begin(), text.end()));
    return msg;
}

Json MsCmd::_toMap(std::string_view text) {
    // A text not ending in a brace is not parsed and yields an empty object, so fromString still
    // sets params, empty.
    if (text.empty() || text.back() != '}') return Json::object();
    checkJsonBounds(text);  // before a value is built: building, copying and freeing recurse
    Json parsed = Json::parse(text);  // raises on malformed text
    if (!parsed.is_object())
        throw std::runtime_error("FormatException: JSON text is not an object");
    return parsed;
}

void MsCmd::addParam(const std::string& key, Json value) {
    // Adding a parameter to an undecoded binary message creates params; from then on getParam
    // never reads binData.
    if (!params) params = Json::object();
    (*params)[key] = std::move(value);
}

void MsCmd::addParams(const Json& map) {
    for (auto it = map.begin(); it != map.end(); ++it) addParam(it.key(), it.value());
}

std::optional<Json> MsCmd::getParam(const std::string& key) {
    if (!params) {
        // Decoding runs once and the map is kept in params; later calls only look it up. A throw
        // leaves params empty, so the next call decodes again.
        if (!binData) return std::nullopt;
        if (!isStrictUtf8(binData->data(), binData->size())) {
            throw std::runtime_error("FormatException: Invalid UTF-8 byte");
        }
        params = _toMap(
            std::string_view(reinterpret_cast<const char*>(binData->data()), binData->size()));
    }
    auto it = params->find(key);
    if (it == params->end()) return std::nullopt;
    return *it;
}

std::string MsCmd::textPayload() const {
    std::string text = head;
    // The head is followed directly by the JSON, the reverse of fromString's split at the first
    // brace.
    text += params ? jsonToWire(*params) : std::string("null");
    return text;
}

void MsCmd::_intToByteList(int64_t value, uint8_t out[4]) {
    putBe32(out, value);
}

size_t MsCmd::encodeBinaryPrefix(int32_t flag, uint8_t out[16]) const {
    const bool withId = flag == kFlagBinWithId;
    const size_t fixed = withId ? 8 : 4;
    const size_t dataSize = binData ? binData->size() : 0;
    putBe32(out, flag);
    // The length field counts the body only: type, optional cmdId and data. Example: kFlagBin with
    // 100 data bytes writes 104 and returns 12; kFlagBinWithId writes 108 and returns 16.
    putBe32(out + 4, static_cast<int64_t>(fixed + dataSize));
    putBe32(out + 8, type);
    if (withId) putBe32(out + 12, cmdId);
    return kFrameHeaderSize + fixed;
}

Bytes MsCmd::asUTF8Bytes(int32_t flag) const {
    // A text message is framed as text under whatever flag the caller passes.
    if (!_isBin) return textFrame(flag);
    uint8_t prefix[16];
    const size_t prefixSize = encodeBinaryPrefix(flag, prefix);
    const size_t dataSize = binData ? binData->size() : 0;
    Bytes out(prefixSize + dataSize);  // the only allocation, however large the chunk
    std::memcpy(out.data(), prefix, prefixSize);
    if (dataSize != 0) std::memcpy(out.data() + prefixSize, binData->data(), dataSize);
    return out;
}

Bytes MsCmd::textFrame(int32_t flag) const {
    const std::string text = textPayload();
    Bytes out(kFrameHeaderSize + text.size());
    putBe32(out.data(), flag);
    // The length field holds the text size and excludes the 8-byte header.
    putBe32(out.data() + 4, static_cast<int64_t>(text.size()));
    std::memcpy(out.data() + kFrameHeaderSize, text.data(), text.size());
    return out;
}

Bytes MsCmd::asHTTPBytes() const {
    return textFrame(kFlagText);
}

std::string MsCmd::toString() const {
    std::string out;
    appendText(out);
    return out;
}

void MsCmd::appendText(std::string& out) const {
    // The limit applies to head and to params separately, so one line can show up to twice the
    // limit.
    const size_t limit = logLimits().peerTextBytes;
    char number[24];
    const auto typeText = std::to_chars(number, number + sizeof number, type);
    out.append("msCmd: type:").append(number, typeText.ptr);
    out.append(", _isBin:").append(_isBin ? "true" : "false").append(", head:");
    if (head.size() <= limit) {
        out.append(head);
    } else {
        out.append(cutText(head, limit));
    }
    out.append(", params: ");
    if (!params) {
        out.append("null");
        return;
    }
    appendLogText(out, *params, limit);
}

}  // namespace orvel
