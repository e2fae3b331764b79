#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::engine {

// Empty for a text that is not valid UTF-16 (UTF-32 where wchar_t has 32 bits).
std::string wideToUtf8(const wchar_t* text);
// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(std::string_view text);
// UTF-8 texts to and from paths, the same on every platform (Windows paths are UTF-16).
std::filesystem::path pathFromUtf8(const std::string& text);
std::string pathToUtf8(const std::filesystem::path& path);
// The directory of the running executable.
std::filesystem::path executableDirectory();
// Relative paths of the project are relative to the executable, not to the working directory,
// so the program finds its "data" wherever it is started from.
std::filesystem::path resolveProjectPath(const std::string& path);
#ifndef _WIN32
// The first executable named `name` on PATH.
std::optional<std::string> findOnPath(const std::string& name);
#endif

}  // namespace orvel::engine
