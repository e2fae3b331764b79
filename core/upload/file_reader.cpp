#include "core/upload/file_reader.h"

namespace orvel {

bool FileReader::open(const std::filesystem::path& path) {
    close();
#ifdef _WIN32
    file_ = _wfopen(path.wstring().c_str(), L"rb");
#else
    file_ = std::fopen(path.c_str(), "rb");
#endif
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);  // chunks are large already
    return file_ != nullptr;
}

bool FileReader::seek(int64_t offset) {
    if (file_ == nullptr) return false;
#ifdef _WIN32
    return _fseeki64(file_, offset, SEEK_SET) == 0;
#else
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

size_t FileReader::read(uint8_t* out, size_t n) {
    if (file_ == nullptr) return 0;
    size_t total = 0;
    while (total < n) {
        const size_t got = std::fread(out + total, 1, n - total, file_);
        if (got == 0) break;
        total += got;
    }
    return total;
}

void FileReader::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace orvel
