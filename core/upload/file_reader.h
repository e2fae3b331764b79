// Reads a local file at 64-bit offsets; wide paths on Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace orvel {

class FileReader {
public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    bool open(const std::filesystem::path& path);
    bool seek(int64_t offset);
    // Reads up to n bytes; fewer only at the end of the file or on an error.
    size_t read(uint8_t* out, size_t n);
    bool failed() const { return file_ != nullptr && std::ferror(file_) != 0; }
    void close();

private:
    std::FILE* file_ = nullptr;
};

}  // namespace orvel
