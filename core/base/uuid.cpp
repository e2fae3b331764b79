#include "core/base/uuid.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace orvel {

std::string randomUuidV4() {
    // Every id straight from the system's random source: a generator seeded once from a 32-bit
    // value could only ever produce 2^32 sequences, and a repeated id makes the device resume
    // another asset's file.
    thread_local std::random_device source;
    uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t v = source();
        for (int j = 0; j < 4; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace orvel
