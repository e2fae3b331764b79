#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvel {
// Strict UTF-8: rejects overlong forms, surrogates, code points above U+10FFFF and truncated
// sequences.
bool isStrictUtf8(const uint8_t* data, size_t size);
inline bool isStrictUtf8(std::string_view s) {
    return isStrictUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace orvel
