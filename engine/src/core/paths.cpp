/*
 * Converts between UTF-8 text, wide strings and filesystem paths, checks UTF-8 validity, and
 * locates the executable and programs on PATH. wideToUtf8 encodes UTF-16 (joining surrogate pairs)
 * or UTF-32 code points as UTF-8 and returns empty on malformed input. isUtf8 decodes each
 * sequence in full to reject overlong forms, surrogates and out-of-range values.
 * resolveProjectPath combines pathFromUtf8 with executableDirectory to anchor relative paths.
 */
#include "core/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace orvel::engine {

std::string wideToUtf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        // Only a high surrogate followed by a low one is joined. For D83D DE00, the result is
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[1]) - 0xDC00);
                ++text;
            }
        }
        // A lone surrogate, or a 32-bit value past U+10FFFF, makes the whole result empty.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
        // U+00E9 is below 0x800, so it takes two bytes: 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        std::uint32_t c = 0, least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (text.size() - i < std::size_t(length)) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + std::size_t(k)]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        // least rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it fails.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += std::size_t(length);
    }
    return true;
}

std::filesystem::path pathFromUtf8(const std::string& text) {
    // A plain std::string would be read in the ANSI code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path executableDirectory() {
    std::error_code ec;
#ifdef _WIN32
    // GetModuleFileNameW returns the full buffer size when the path was cut short, so the buffer
    // doubles until the result is shorter. If the call fails, the working directory is returned.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return std::filesystem::current_path(ec);
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path();
#else
    // /proc/self/exe links to the running executable; if it cannot be read, the working directory
    // is used.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
#endif
}

std::filesystem::path resolveProjectPath(const std::string& path) {
    std::filesystem::path p = pathFromUtf8(path);
    // An empty path stays empty rather than becoming the executable's directory.
    if (p.is_absolute() || path.empty()) return p;
    return executableDirectory() / p;
}

#ifndef _WIN32
std::optional<std::string> findOnPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    if (!env) return std::nullopt;
    std::stringstream dirs(env);
    std::string dir;
    // Empty PATH entries are skipped rather than taken as the working directory. The first entry
    // holding an executable, non-directory file of that name wins.
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate.string();
    }
    return std::nullopt;
}

#endif

}  // namespace orvel::engine
