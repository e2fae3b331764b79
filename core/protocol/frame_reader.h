// Incremental frame parser: bytes in, whole messages with their correlation keys out. It knows
// nothing about sockets; the connection feeds it every data event of its current socket.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/protocol/mscmd.h"

namespace orvel {

class FrameReader {
  public:
    using Deliver = std::function<void(const std::string& uuid, const MsCmdPtr& message)>;
    enum class Result { ok, flagError, lengthError };

    // The largest frame we send is 128 KiB + 12 bytes; anything far beyond is not a frame of ours.
    static constexpr int32_t kMaxFrameLength = 16 * 1024 * 1024;
    // Text frames carry small JSON objects; their JSON could not be taken beyond this anyway.
    static constexpr int32_t kMaxTextFrameLength = static_cast<int32_t>(kMaxJsonTextBytes);

    // Consumes one data event. Stops early (returning an error) on a bad header — an unknown flag,
    // a negative length, or a length beyond the limit of its frame kind, checked before anything
    // is allocated: the caller closes the link and the rest of the event is discarded. Also stops
    // when reset() runs inside a delivery, since the bytes then belong to a link that no longer
    // exists.
    Result feed(std::span<const uint8_t> data, const Deliver& deliver);

    // Back to waiting for a header with empty caches; the last flag is kept.
    void reset();

    bool waitHead() const { return waitHead_; }
    size_t headCacheSize() const { return headLen_; }
    int32_t flag() const { return flag_; }
    int64_t dataLength() const { return dataLength_; }
    int64_t readLength() const { return readLength_; }

  private:
    void completeFrame(const Deliver& deliver);

    bool waitHead_ = true;
    uint8_t headCache_[8] = {};
    size_t headLen_ = 0;
    int32_t flag_ = 0;
    int64_t dataLength_ = 0;
    int64_t readLength_ = 0;
    // Binary frames keep their fixed part (type, cmdId) apart, so the rest lands in place as
    // binData.
    uint8_t fixed_[8] = {};
    size_t fixedLen_ = 0;
    Bytes dataCache_;
    uint64_t resets_ = 0;
};

}  // namespace orvel
