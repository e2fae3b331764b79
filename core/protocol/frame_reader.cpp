/*
 * Turns a byte stream into messages. feed runs each data event through two states. First it
 * gathers the 8-byte big-endian header (flag, body length) in headCache_, across events if needed.
 * Then it gathers the body: a binary frame's type and optional cmdId go to fixed_ and the rest
 * goes to dataCache_. When a body is complete, completeFrame builds the MsCmd and passes it with
 * its correlation key to the caller's Deliver. reset may run inside Deliver; feed compares resets_
 * with its value at entry and stops, so no bytes of the old link are parsed after it.
 */
#include "core/protocol/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/base/print.h"
#include "core/protocol/utf8.h"

namespace orvel {

// Swapping with an empty vector frees the body buffer's capacity, not only its contents. Bumping
// resets_ is what makes a running feed stop.
void FrameReader::reset() {
    waitHead_ = true;
    headLen_ = 0;
    dataLength_ = 0;
    readLength_ = 0;
    fixedLen_ = 0;
    Bytes().swap(dataCache_);
    ++resets_;
}

FrameReader::Result FrameReader::feed(std::span<const uint8_t> data, const Deliver& deliver) {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    size_t pos = 0;
    const uint64_t generation = resets_;

    while (true) {
        if (waitHead_) {
            // Header bytes cached from earlier events count toward the header. With 5 cached and 2
            // new, available is 7, still short of 8, so both bytes are cached and feed waits for
            // the next event.
            const size_t available = headLen_ + (n - pos);
            if (available == 0 || (headLen_ == 0 && pos == n)) break;
            if (available < kFrameHeaderSize) {
                std::memcpy(headCache_ + headLen_, p + pos, n - pos);
                headLen_ += n - pos;
                pos = n;
                break;
            }
            uint8_t header[kFrameHeaderSize];
            std::memcpy(header, headCache_, headLen_);
            // The header is the cached part plus just enough new bytes: with 5 cached, fromData is
            // 3.
            const size_t fromData = kFrameHeaderSize - headLen_;
            std::memcpy(header + headLen_, p + pos, fromData);
            pos += fromData;
            headLen_ = 0;

            flag_ = getDecodeCmd(std::span<const uint8_t>(header, 4));
            if (flag_ != kFlagText && flag_ != kFlagBinWithId && flag_ != kFlagBin) {
                return Result::flagError;
            }
            const int32_t length = getDecodeCmd(std::span<const uint8_t>(header + 4, 4));
            const int32_t limit = flag_ == kFlagText ? kMaxTextFrameLength : kMaxFrameLength;
            if (length < 0 || length > limit) return Result::lengthError;
            dataLength_ = length;
            readLength_ = 0;
            waitHead_ = false;
            // Only the payload part is reserved, since the first 4 (type) or 8 (type, cmdId) body
            // bytes go to fixed_. A length below that reserves nothing and is rejected in
            // completeFrame.
            const size_t fixed = flag_ == kFlagText ? 0 : (flag_ == kFlagBinWithId ? 8 : 4);
            fixedLen_ = 0;
            dataCache_.clear();
            dataCache_.reserve(static_cast<size_t>(length) > fixed ? length - fixed : 0);
        }

        const size_t fixedWanted = flag_ == kFlagText ? 0 : (flag_ == kFlagBinWithId ? 8 : 4);
        // The min stops at this frame's end, because the next frame's header may follow in the
        // same event. A zero-length frame takes nothing and completes at once.
        size_t take = std::min<size_t>(static_cast<size_t>(dataLength_ - readLength_), n - pos);
        readLength_ += static_cast<int64_t>(take);
        // Example: a frame with id and length 20 arrives as 5 then 15 bytes. fixed_ gets 5, then 3
        // more, and the remaining 12 go to dataCache_.
        if (fixedLen_ < fixedWanted && take > 0) {
            const size_t f = std::min(fixedWanted - fixedLen_, take);
            std::memcpy(fixed_ + fixedLen_, p + pos, f);
            fixedLen_ += f;
            pos += f;
            take -= f;
        }
        if (take > 0) {
            dataCache_.insert(dataCache_.end(), p + pos, p + pos + take);
            pos += take;
        }
        if (readLength_ < dataLength_) break;  // the frame continues in a later event

        // The next round starts on a header, so several frames in one event are all delivered by
        // this loop.
        waitHead_ = true;
        readLength_ = 0;
        completeFrame(deliver);
        if (resets_ != generation) break;
    }
    return Result::ok;
}

void FrameReader::completeFrame(const Deliver& deliver) {
    Bytes payload;
    // Taking the buffer first leaves dataCache_ empty for the next frame even when delivery throws
    // or reenters.
    payload.swap(dataCache_);
    const size_t fixedHave = fixedLen_;
    fixedLen_ = 0;
    // A failure below drops only this frame and is logged. The framing state is already reset, so
    // feed goes on with the next header.
    try {
        MsCmdPtr message;
        std::string uuid;
        if (flag_ == kFlagText) {
            if (!isStrictUtf8(payload.data(), payload.size())) {
                throw std::runtime_error("FormatException: Invalid UTF-8 byte in text frame");
            }
            std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (text.starts_with("heart")) return;  // the far side's text heartbeat
            message = MsCmd::fromString(text);
            if (auto id = message->getParam("uuid")) {
                if (!id->is_string())
                    throw std::runtime_error("type is not a subtype of type 'String': uuid");
                uuid = id->get<std::string>();
            }
        } else {
            // A binary frame's key is its decimal cmdId; a frame without id is delivered with an
            // empty key.
            const bool withId = flag_ == kFlagBinWithId;
            const size_t fixed = withId ? 8 : 4;
            if (fixedHave < fixed) {
                throw std::runtime_error(
                    "RangeError: binary payload of " + std::to_string(fixedHave) +
                    " bytes is shorter than its fixed part of " + std::to_string(fixed));
            }
            message = std::make_shared<MsCmd>(getDecodeCmd(std::span<const uint8_t>(fixed_, 4)));
            if (withId) {
                message->cmdId = getDecodeCmd(std::span<const uint8_t>(fixed_ + 4, 4));
                uuid = std::to_string(message->cmdId);
            }
            message->binData = std::move(payload);
        }
        if (deliver) deliver(uuid, message);
    } catch (const std::exception& e) {
        // The text may quote the peer's bytes; a flood of bad frames must not flood the log.
        logPeerError(e.what(), currentStackTrace());
    }
}

}  // namespace orvel
