// The files of a batch: opened without following any link below the batch folder and without
// blocking on what is not a regular file, measured, and read on a worker thread so that no disk
// I/O runs on the event loop. Results come back to the loop as completions.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/base/job_thread.h"
#include "core/connection/upload_item.h"

namespace orvel {

enum class FileProblem { none, missing, link, notRegular, unreadable };

// The folders of one batch, kept open once reached: each further file below them is opened (or
// looked at) with one call relative to its folder instead of a walk from the batch folder. A
// folder is still reached without following a link, and one held open stays the folder that was
// checked even if its name is later given to something else. Keep one per session: a folder
// deleted and made again under the same name is a new folder.
class BatchDirs {
  public:
    BatchDirs() = default;
    ~BatchDirs();
    BatchDirs(const BatchDirs&) = delete;
    BatchDirs& operator=(const BatchDirs&) = delete;

  private:
    friend class BatchFile;
#ifndef _WIN32
    std::mutex mutex_;
    std::map<std::string, int> fds_;  // by the folder's path
#endif
};

// A regular file of a batch, open for reading; closed on destruction.
class BatchFile {
  public:
    BatchFile() = default;
    BatchFile(BatchFile&& other) noexcept;
    BatchFile& operator=(BatchFile&& other) noexcept;
    BatchFile(const BatchFile&) = delete;
    BatchFile& operator=(const BatchFile&) = delete;
    ~BatchFile() { close(); }

    // Opens `file`, which lies below `folder` (empty: the file's own folder). Every folder between
    // them and the file itself must be reached without following a link, and the file must be a
    // regular file; opening never waits on a FIFO or device. On failure, problem and reason say
    // why.
    static BatchFile open(const std::filesystem::path& folder, const std::filesystem::path& file,
                          FileProblem& problem, std::string& reason, BatchDirs* dirs = nullptr);
    // What is at the file's place now, reached as open() reaches it but without opening the file
    // itself (a link or anything but a regular file is a problem, as for open()).
    static std::optional<FileIdentity> look(const std::filesystem::path& folder,
                                            const std::filesystem::path& file, FileProblem& problem,
                                            std::string& reason, BatchDirs* dirs = nullptr);

    bool isOpen() const;
    std::optional<FileIdentity> identity(std::string& reason) const;
    // As identity(), taken when the file was opened (where opening measured it anyway).
    std::optional<FileIdentity> identityAtOpen(std::string& reason) const;
    // Reads up to n bytes at offset; fewer only at the end of the file. -1 on a read error.
    int64_t readAt(int64_t offset, uint8_t* out, size_t n, std::string& reason) const;
    void close();
#ifndef _WIN32
    int fd() const {
        return fd_;
    }
#endif

  private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
    std::optional<FileIdentity> atOpen_;
#endif
};

struct Measurement {
    std::optional<FileIdentity> identity;  // set when the file can be sent
    FileProblem problem = FileProblem::none;
    std::string reason;
    // A file of at most the read limit, read whole while it was open for measuring and unchanged
    // across the read: headerRoom free bytes, then the content.
    std::shared_ptr<std::vector<uint8_t>> content;
};

// Opens the file as it would be sent and measures it; blocking: call it off the loop. A file of
// 1 to readLimit bytes is read as well, so that it need not be opened again to be sent.
Measurement measureBatchFile(const std::filesystem::path& folder, const std::filesystem::path& file,
                             BatchDirs* dirs = nullptr, size_t readLimit = 0,
                             size_t headerRoom = 0);

// Runs blocking file work on the one file worker, in submission order.
void runOnFileWorker(std::function<void()> job);
JobThread& fileWorker();

// Reads one file from an offset to its announced size in chunks, a few chunks ahead of the
// sender, on the file worker. Each chunk lands after `headerRoom` free bytes so that a frame
// header can be put in front of it without a copy.
class ChunkReader {
  public:
    enum class Status { ok, openFailed, changed, shortRead, readError };
    struct Opened {
        Status status = Status::ok;
        FileProblem problem = FileProblem::none;
        std::string reason;
        FileIdentity identity;
    };
    struct Chunk {
        Status status = Status::ok;
        uint8_t* frame = nullptr;  // headerRoom bytes, then the chunk
        size_t size = 0;           // bytes of the chunk
        std::string reason;
    };

    // expected: what was measured; the file must still match it when opened and before its last
    // chunk is read. Without it, what the opening finds is expected from then on.
    ChunkReader(asio::any_io_executor ex, std::filesystem::path folder, std::filesystem::path file,
                std::optional<FileIdentity> expected, int64_t from, int64_t size, size_t chunkSize,
                size_t headerRoom, size_t depth = 3);
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    Awaitable<Opened> open();

#ifdef __linux__
    struct Sent {
        Status status = Status::ok;
        int64_t bytes = 0;  // bytes of whole chunks sent
        bool linkFailed = false;
        bool timedOut = false;
        bool frameCut = false;  // a frame went out incomplete: the link cannot carry another one
        std::string reason;
    };
    // Sends the chunks from where the last call stopped up to `until` (a chunk boundary or the
    // size), each as a frame whose header comes from `header`, straight from the file to the socket
    // on the file worker. Stops early after a few tens of milliseconds so that progress shows.
    // socketFd is a duplicate that the call closes. Only for a reader made with depth 0.
    Awaitable<Sent> sendDirect(int socketFd, int64_t until, std::chrono::milliseconds flushLimit,
                               std::function<void(uint8_t*, size_t)> header);
#endif

    // The next chunk in file order. Its buffer stays valid until release().
    Awaitable<Chunk> next();
    // The chunk last returned by next() is sent; its buffer may be filled again.
    void release();

  private:
    struct Shared;
    void submitRead();
    Awaitable<void> waitReady();

    std::shared_ptr<Shared> shared_;
    asio::steady_timer wake_;
    std::deque<Chunk> ready_;
    std::optional<Opened> opened_;
#ifdef __linux__
    std::optional<Sent> sent_;
#endif
    int64_t nextSubmit_ = 0;  // index of the next chunk to ask the worker for
    int64_t chunkCount_ = 0;
};

// A file small enough for one frame, read whole on the file worker while its upload-file command
// is in flight, so that the frame can go out from the loop as soon as the device answers. The file
// is opened, checked against what was measured, read, and checked again, all after its turn
// began: a file that changed while it waited in the queue is failed, never sent. Content read
// with the measuring is sent instead of reading again once the file at its place is found still
// to be the one measured, after the turn began.
class PreparedFile {
  public:
    using Status = ChunkReader::Status;
    struct Result {
        Status status = Status::ok;
        FileProblem problem = FileProblem::none;
        std::string reason;
    };

    // Starts the work on the file worker at once: size bytes from the start of the file.
    PreparedFile(asio::any_io_executor ex, std::filesystem::path folder, std::filesystem::path file,
                 FileIdentity expected, size_t size, size_t headerRoom,
                 std::shared_ptr<std::vector<uint8_t>> content = {},
                 std::shared_ptr<BatchDirs> dirs = {});
    ~PreparedFile();
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;

    // Waits for the worker only when it has not finished yet.
    Awaitable<Result> result();
    // headerRoom free bytes, then the content; valid once the result is ok.
    uint8_t* frame();
    size_t size() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    asio::steady_timer wake_;
};

}  // namespace orvel
