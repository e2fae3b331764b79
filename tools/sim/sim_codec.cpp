/*
 * Encodes the three frame kinds and decodes a byte stream back into frames bit by bit. Each
 * encoder writes the flag, then a length that counts the type/id prefix plus the data, then the
 * prefix and data. FrameDecoder is a state machine that runs header, then prefix, then body or
 * stream. It keeps partial bytes across feed calls and hands each finished frame, or each streamed
 * slice, to a FrameSink.
 */
#include "sim_codec.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::sim {

// Keeps the low 32 bits, so -1 is written as four 0xFF bytes.
void appendBe32(Bytes& out, std::int64_t value) {
    auto v = static_cast<std::uint32_t>(value);
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The length counts the text only: "hi" becomes 10 bytes with a length field of 2.
Bytes encodeText(std::string_view text) {
    Bytes out;
    out.reserve(8 + text.size());
    appendBe32(out, kTextFlag);
    appendBe32(out, static_cast<std::int64_t>(text.size()));
    auto b = asBytes(text);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The length includes the 4-byte type, so a frame with no data has length 4.
Bytes encodeBinary(std::int32_t type, ByteView data) {
    Bytes out;
    out.reserve(12 + data.size());
    appendBe32(out, kBinFlag);
    appendBe32(out, static_cast<std::int64_t>(4 + data.size()));
    appendBe32(out, type);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The length includes the type and the command id, so it is 8 plus the data size.
Bytes encodeWithId(std::int32_t type, std::int32_t cmdId, ByteView data) {
    Bytes out;
    out.reserve(16 + data.size());
    appendBe32(out, kIdFlag);
    appendBe32(out, static_cast<std::int64_t>(8 + data.size()));
    appendBe32(out, type);
    appendBe32(out, cmdId);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Streamed frames end with onContentEnd and never reach onFrame. A buffered frame's payload points
// into _body, which is cleared right after the callback. The stage is reset before returning, so a
// stop leaves the decoder at a frame boundary.
FrameDecoder::Status FrameDecoder::_finish(FrameSink& sink) {
    bool go;
    if (_stage == Stage::stream) {
        go = sink.onContentEnd();
    } else {
        _frame.payload = ByteView(_body.data(), _body.size());
        go = sink.onFrame(_frame);
    }
    _stage = Stage::header;
    _have = 0;
    _body.clear();
    return go ? Status::ok : Status::stopped;
}

// A stored badFlag or badLength is returned at once. A stop by the sink is not stored, so a later
// feed goes on from the current stage. Bytes after the stopping point in this call are not
// processed.
FrameDecoder::Status FrameDecoder::feed(ByteView data, FrameSink& sink) {
    if (_status != Status::ok) return _status;
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    for (;;) {
        switch (_stage) {
            case Stage::header: {
                if (p == end) return Status::ok;
                // Gathers the 8 header bytes even when they arrive split, for example 3 bytes in
                // one call and 5 in the next.
                std::size_t take = std::min<std::size_t>(8 - _have, end - p);
                std::memcpy(_fixed + _have, p, take);
                _have += take;
                p += take;
                if (_have < 8) return Status::ok;
                _flag = static_cast<std::uint32_t>(readBe32(_fixed));
                std::int32_t length = readBe32(_fixed + 4);
                if (_flag == kTextFlag) {
                    _prefixSize = 0;
                } else if (_flag == kIdFlag) {
                    _prefixSize = 8;
                } else if (_flag == kBinFlag) {
                    _prefixSize = 4;
                } else {
                    return _fail(Status::badFlag);
                }
                // A length below the fixed part or above the bound is refused before anything
                // is allocated for it.
                if (length < static_cast<std::int32_t>(_prefixSize) || length > _maxLength)
                    return _fail(Status::badLength);
                // Type and cmdId start at -1, which is what text frames keep.
                _frame = Frame{_flag, -1, -1, {}};
                // Payload still to come after the prefix: a binary frame with length 4 leaves 0.
                _remaining = length - static_cast<std::int64_t>(_prefixSize);
                _have = 0;
                _stage = _prefixSize ? Stage::prefix : Stage::body;
                if (_stage == Stage::body) _body.reserve(static_cast<std::size_t>(_remaining));
                // An empty text frame is delivered now, because no body bytes will arrive to
                // trigger it.
                if (_stage == Stage::body && _remaining == 0) {
                    if (_finish(sink) == Status::stopped) return Status::stopped;
                }
                break;
            }
            case Stage::prefix: {
                if (p == end) return Status::ok;
                std::size_t take = std::min<std::size_t>(_prefixSize - _have, end - p);
                std::memcpy(_fixed + _have, p, take);
                _have += take;
                p += take;
                if (_have < _prefixSize) return Status::ok;
                _frame.type = readBe32(_fixed);
                if (_prefixSize == 8) _frame.cmdId = readBe32(_fixed + 4);
                _have = 0;
                // Only binary frames without an id stream, and only when a stream type is set. Id
                // frames of that type are still buffered.
                bool stream = _flag == kBinFlag && _streamType >= 0 && _frame.type == _streamType;
                _stage = stream ? Stage::stream : Stage::body;
                if (!stream) _body.reserve(static_cast<std::size_t>(_remaining));
                // A streamed frame with no data yields only onContentEnd.
                if (_remaining == 0) {
                    if (_finish(sink) == Status::stopped) return Status::stopped;
                }
                break;
            }
            case Stage::body:
            case Stage::stream: {
                if (p == end) return Status::ok;
                // The take is capped at _remaining, so any bytes of the next frame stay for the
                // next loop pass.
                auto take = static_cast<std::size_t>(std::min<std::int64_t>(_remaining, end - p));
                if (_stage == Stage::stream) {
                    if (!sink.onContent(ByteView(p, take))) {
                        // The slice counts as consumed even though the sink stopped.
                        _remaining -= static_cast<std::int64_t>(take);
                        return Status::stopped;
                    }
                } else {
                    _body.insert(_body.end(), p, p + take);
                }
                p += take;
                _remaining -= static_cast<std::int64_t>(take);
                if (_remaining == 0) {
                    if (_finish(sink) == Status::stopped) return Status::stopped;
                }
                break;
            }
        }
    }
}

}  // namespace orvel::sim
