// The simulators' own frame codec: an 8-byte header (flag, signed length, both big-endian)
// followed by the payload. Kept apart from the client's reader on purpose, so the peers test
// the client against the wire format rather than against its own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvel::sim {

inline constexpr std::uint32_t kTextFlag = 0x1A2B3C4D;
inline constexpr std::uint32_t kIdFlag = 0x3D4A2D1C;
inline constexpr std::uint32_t kBinFlag = 0x4D3C2B1A;

inline constexpr std::int32_t kHeartbeatType = 2;
inline constexpr std::int32_t kContentType = 1001;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::int32_t readBe32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}
void appendBe32(Bytes& out, std::int64_t value);  // low 32 bits

Bytes encodeText(std::string_view text);
Bytes encodeBinary(std::int32_t type, ByteView data = {});
Bytes encodeWithId(std::int32_t type, std::int32_t cmdId, ByteView data = {});
ByteView asBytes(std::string_view text);

// One decoded frame. For text frames `payload` is the whole text and type/cmdId are -1; for
// binary frames it is the data after the type (and id). Valid only during the callback.
struct Frame {
    std::uint32_t flag = 0;
    std::int32_t type = -1;
    std::int32_t cmdId = -1;
    ByteView payload;
    std::string_view text() const {
        return {reinterpret_cast<const char*>(payload.data()), payload.size()};
    }
};

// Receives what the decoder finds. Returning false stops decoding at once.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    virtual bool onFrame(const Frame& frame) = 0;
    // Streamed frames (binary frames of the decoder's stream type) arrive as slices of their
    // data instead, so bulk content is never copied or buffered.
    virtual bool onContent(ByteView) { return true; }
    virtual bool onContentEnd() { return true; }
};

class FrameDecoder {
  public:
    enum class Status { ok, badFlag, badLength, stopped };

    // maxLength bounds the announced payload length; streamType -1 buffers every frame.
    explicit FrameDecoder(std::int32_t maxLength = 16 << 20, std::int32_t streamType = -1)
        : _maxLength(maxLength), _streamType(streamType) {}

    // Consumes bytes cut anywhere; frames complete across calls. After an error the decoder
    // stays failed: the stream can no longer be trusted.
    Status feed(ByteView data, FrameSink& sink);
    Status status() const { return _status; }
    bool midFrame() const { return _stage != Stage::header || _have != 0; }

  private:
    enum class Stage { header, prefix, body, stream };
    Status _finish(FrameSink& sink);
    Status _fail(Status s) { return _status = s; }

    std::int32_t _maxLength;
    std::int32_t _streamType;
    Status _status = Status::ok;
    Stage _stage = Stage::header;
    std::uint8_t _fixed[8] = {};  // header, then the type/id prefix
    std::size_t _have = 0;        // bytes gathered in _fixed for the current stage
    std::size_t _prefixSize = 0;
    std::uint32_t _flag = 0;
    std::int64_t _remaining = 0;  // payload bytes of the current frame not yet consumed
    Frame _frame;
    Bytes _body;
};

}  // namespace orvel::sim
