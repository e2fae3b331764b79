// A temporary folder per test, with the log redirected into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/base/print.h"

namespace orvel::test {

inline std::filesystem::path makeTempDir(const std::string& prefix) {
    std::random_device rd;
    // Two random numbers joined after the prefix make the folder name.
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Sandbox {
  public:
    // The log goes into the sandbox folder. The destructor points it back at the relative
    // "app_log.txt" before deleting the folder, so later logging does not write into a removed
    // directory.
    Sandbox() : dir(makeTempDir("orvel-test")) { setLogFilePath(dir / "app_log.txt"); }
    ~Sandbox() {
        setLogFilePath("app_log.txt");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string log() const { return readFile(dir / "app_log.txt"); }
    // Counts matches that do not overlap, since each search resumes after the previous match: "aa"
    // is found once in "aaa".
    size_t count(const std::string& needle) const {
        const std::string text = log();
        size_t n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + needle.size()))
            ++n;
        return n;
    }

    std::filesystem::path dir;
};

}  // namespace orvel::test
