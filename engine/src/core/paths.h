#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvel::engine {

std::string wideToUtf8(const wchar_t* text);
// The directory of the running executable.
std::filesystem::path executableDirectory();
// Relative paths of the project are relative to the executable, not to the working directory,
// so the program finds its "data" wherever it is started from.
std::filesystem::path resolveProjectPath(const std::string& path);
// The first executable named `name` on PATH.
std::optional<std::string> findOnPath(const std::string& name);

}  // namespace orvel::engine
