/*
 * Opens and reads the files of an upload batch, doing every blocking file operation on one worker
 * thread. Each file is reached from the batch folder one component at a time, and links,
 * non-regular files and paths leading outside the folder are refused. BatchFile holds one open
 * file and its identity (size, modification time, volume, index), which later checks compare to
 * catch a file that changed or was swapped. On POSIX, BatchDirs keeps open folders under a mutex.
 * measureBatchFile records a file's identity and may read it whole. ChunkReader and PreparedFile
 * keep their state in a Shared object that the worker fills and then posts back to the loop; that
 * object outlives its loop-side owner, whose pointer is cleared so that late posts do nothing.
 */
#include "core/upload/file_reader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/job_thread.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif
#ifdef __linux__
#include <sys/sendfile.h>

#include <csignal>
#endif

namespace orvel {

namespace fs = std::filesystem;

namespace {

// Copies the path's UTF-8 bytes into a std::string, for the reason messages.
std::string text(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

#ifndef _WIN32
// Components separated by single slashes (after one leading slash when absolute), none of them
// empty, "." or "..": such a path is its own lexical normal form.
bool plainPath(std::string_view p, bool absolute) {
    // Only one leading slash is dropped, so "//a" keeps an empty first part and fails. Examples:
    // "/a/b" (absolute) gives "a" and "b" and is plain; "a//b", "a/" and "" each hold an empty
    // part and are not.
    if (absolute && !p.empty() && p.front() == '/') p.remove_prefix(1);
    for (;;) {
        const size_t slash = p.find('/');
        const std::string_view part = p.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        p.remove_prefix(slash + 1);
    }
}
#endif

// The components from the batch folder down to the file; nullopt when the file does not lie
// strictly below the folder (".." or "." would step around the checks).
std::optional<std::vector<fs::path>> componentsBelow(const fs::path& root, const fs::path& file) {
#ifndef _WIN32
    // Every file of a batch is its folder's path joined with plain names: split it as it is
    // instead of normalising both paths (thousands of files a second go through here).
    const std::string_view r = root.native(), f = file.native();
    // Fast path: the file must be the root followed by '/', and both must be plain. Root "/p" with
    // file "/p/trip/x.jpg" gives ["trip", "x.jpg"]. Root "/" or "/p/" is not plain, so it takes
    // the normalising path below.
    if (!r.empty() && f.size() > r.size() + 1 && f.compare(0, r.size(), r) == 0 &&
        f[r.size()] == '/' && plainPath(r, true) && plainPath(f.substr(r.size() + 1), false)) {
        std::vector<fs::path> out;
        std::string_view rest = f.substr(r.size() + 1);
        // Each slash ends a folder name; the part after the last slash is the file name, added
        // after the loop.
        for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
            out.emplace_back(std::string(rest.substr(0, slash)));
            rest.remove_prefix(slash + 1);
        }
        out.emplace_back(std::string(rest));
        return out;
    }
#endif
    // A trailing slash leaves an empty filename after normalising ("a/b/"), so the parent ("a/b")
    // is used as the base. The has_relative_path test keeps a bare root such as "/" as it is.
    fs::path base = root.lexically_normal();
    if (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
    // A file outside the base yields ".." parts, and the folder itself yields "."; both are
    // refused below. A path that cannot be made relative yields an empty result, which is refused
    // at the end.
    const fs::path rel = file.lexically_normal().lexically_relative(base);
    std::vector<fs::path> out;
    for (const auto& part : rel) {
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        out.push_back(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// With no batch folder, the file's own parent is the root; a bare name is looked up in the current
// directory.
fs::path rootOf(const fs::path& folder, const fs::path& file) {
    if (!folder.empty()) return folder;
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

}  // namespace

// One thread for every blocking file operation: jobs run one at a time, in order.
JobThread& fileWorker() {
    // A function-local static is initialised once even under concurrent first calls. The worker is
    // never deleted. pthread_sigmask changes only the calling thread's mask, so this block covers
    // only the thread that runs the lambda.
    static JobThread* worker = new JobThread([] {  // lives as long as the process
#ifdef __linux__
        // File content goes straight to sockets from here; a peer that hung up must not end the
        // process with SIGPIPE (sendfile cannot be told MSG_NOSIGNAL).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
    });
    return *worker;
}

// Jobs run in the order they were submitted. ChunkReader depends on this: its reads queue behind
// its opening, and its destructor's job runs after all of them.
void runOnFileWorker(std::function<void()> job) {
    fileWorker().submit(std::move(job));
}

// Delegates to the platform's move assignment, which takes the handle (and, on POSIX, the identity
// at open) and leaves `other` closed.
BatchFile::BatchFile(BatchFile&& other) noexcept {
    *this = std::move(other);
}

#ifdef _WIN32

namespace {
// Reads the thread's last error, so it must come straight after the call that failed.
std::string lastErrorText() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}
// Only the two not-found codes map to FileProblem::missing; the callers treat every other code as
// unreadable.
bool missingError(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}
}  // namespace

// The self-move guard keeps a handle from being closed and then taken. Any handle held before is
// closed first so it is not leaked.
BatchFile& BatchFile::operator=(BatchFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool BatchFile::isOpen() const {
    return handle_ != nullptr;
}

void BatchFile::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

// On Windows, open ignores BatchDirs, so there is nothing to close.
BatchDirs::~BatchDirs() = default;

// No identity is kept at open on Windows, so it is measured now through the handle.
std::optional<FileIdentity> BatchFile::identityAtOpen(std::string& reason) const {
    return identity(reason);
}

// The file is opened with the same checks as open() and measured through that handle; the handle
// closes when f leaves scope.
std::optional<FileIdentity> BatchFile::look(const fs::path& folder, const fs::path& file,
                                            FileProblem& problem, std::string& reason,
                                            BatchDirs* dirs) {
    BatchFile f = open(folder, file, problem, reason, dirs);
    if (!f.isOpen()) return std::nullopt;
    auto id = f.identity(reason);
    if (!id) problem = FileProblem::unreadable;
    return id;
}

// Each call opens the whole folder chain again; no folder handles are cached here.
BatchFile BatchFile::open(const fs::path& folder, const fs::path& file, FileProblem& problem,
                          std::string& reason, BatchDirs*) {
    problem = FileProblem::none;
    BatchFile out;
    const fs::path root = rootOf(folder, file);
    const auto parts = componentsBelow(root, file);
    if (!parts) {
        problem = FileProblem::unreadable;
        reason = "the file does not lie below the batch folder";
        return out;
    }
    // Each folder stays open (and so cannot be renamed or swapped) until the file is open.
    std::vector<HANDLE> folders;
    auto closeFolders = [&] {
        for (HANDLE h : folders) CloseHandle(h);
    };
    fs::path at = root;
    // Every part but the last is a folder. Each is opened below the one before it.
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
        at /= (*parts)[i];
        // BACKUP_SEMANTICS is needed to get a handle to a directory. OPEN_REPARSE_POINT opens a
        // link itself rather than its target, so the attribute test below can see it. The share
        // mode leaves out delete sharing, so the folder cannot be renamed or removed while the
        // handle is open.
        HANDLE h = CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            problem = missingError(GetLastError()) ? FileProblem::missing : FileProblem::unreadable;
            reason = "the folder '" + text((*parts)[i]) + "' cannot be opened: " + lastErrorText();
            closeFolders();
            return out;
        }
        folders.push_back(h);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            // If GetFileInformationByHandle failed, info stays zeroed, so this path reports the
            // folder as "not a folder".
            const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            problem = link ? FileProblem::link : FileProblem::notRegular;
            reason = "the folder '" + text((*parts)[i]) + "' is " +
                     (link ? "a link; links are not followed" : "not a folder");
            closeFolders();
            return out;
        }
    }
    // The file is opened by its full path while the chain of folder handles is still open.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
    // The folders are released once the file's open has been tried, whether it worked or not.
    closeFolders();
    if (h == INVALID_HANDLE_VALUE) {
        problem = missingError(GetLastError()) ? FileProblem::missing : FileProblem::unreadable;
        reason = "the file cannot be opened: " + lastErrorText();
        return out;
    }
    // The handle is stored before the checks so that out.close() below releases it on any problem.
    out.handle_ = h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        problem = FileProblem::unreadable;
        reason = "the file cannot be measured: " + lastErrorText();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        problem = FileProblem::link;
        reason = "the file is a link; links are not followed";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
               GetFileType(h) != FILE_TYPE_DISK) {
        problem = FileProblem::notRegular;
        reason = "not a regular file";
    }
    // On a problem the caller gets a closed BatchFile, with problem and reason set.
    if (problem != FileProblem::none) out.close();
    return out;
}

// Volume serial and file index identify the file itself, so comparing identities catches a
// replaced file as well as an edited one. `modified` holds the raw FILETIME value, in 100 ns
// units.
std::optional<FileIdentity> BatchFile::identity(std::string& reason) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle_ == nullptr || !GetFileInformationByHandle(static_cast<HANDLE>(handle_), &info)) {
        reason = "the file cannot be measured: " + lastErrorText();
        return std::nullopt;
    }
    FileIdentity id;
    id.size = static_cast<int64_t>((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    id.modified = static_cast<int64_t>((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                       info.ftLastWriteTime.dwLowDateTime);
    id.volume = info.dwVolumeSerialNumber;
    id.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

// Positioned reads: the offset goes in the OVERLAPPED structure. Each request is capped at 1 GiB
// to fit a DWORD, so 3 GiB takes three reads. Returns the bytes read, which is fewer than n at end
// of file, or -1 with the reason on error.
int64_t BatchFile::readAt(int64_t offset, uint8_t* out, size_t n, std::string& reason) const {
    size_t total = 0;
    while (total < n) {
        OVERLAPPED at{};
        const uint64_t pos = static_cast<uint64_t>(offset) + total;
        at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - total, 1u << 30));
        if (!ReadFile(static_cast<HANDLE>(handle_), out + total, want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            reason = lastErrorText();
            return -1;
        }
        if (got == 0) break;
        total += got;
    }
    return static_cast<int64_t>(total);
}

#else

namespace {
std::string errnoText(int e) {
    return std::generic_category().message(e);
}
// Called after an O_NOFOLLOW open failed, to tell a link apart from other errors. Callers save
// errno first, because this fstatat may overwrite it.
bool isLinkAt(int dir, const fs::path& name) {
    struct stat st {};
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

// Unlike the Windows version, this also moves the identity recorded at open.
BatchFile& BatchFile::operator=(BatchFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        atOpen_ = std::exchange(other.atOpen_, std::nullopt);
    }
    return *this;
}

bool BatchFile::isOpen() const {
    return fd_ >= 0;
}

// Clearing atOpen_ makes identityAtOpen of a closed file fall back to identity(), which then
// fails.
void BatchFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    atOpen_.reset();
}

// Closes every cached folder descriptor; no lock is taken.
BatchDirs::~BatchDirs() {
    for (const auto& [path, fd] : fds_) ::close(fd);
}

namespace {

// Cap on cached folders. When it is reached, the whole cache is emptied rather than one entry, so
// the 17th distinct folder closes the 16 and starts over.
constexpr size_t kMaxHeldFolders = 16;

FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.size = static_cast<int64_t>(st.st_size);
    // Modification time in nanoseconds, from st_mtim, so sub-second rewrites change the identity.
    // Device and inode identify the file itself.
    id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.volume = static_cast<uint64_t>(st.st_dev);
    id.index = static_cast<uint64_t>(st.st_ino);
    return id;
}

// The folder that holds the file, reached from the batch folder without following a link below
// it. The result is owned by the caller unless it came from (or went into) held; -1 on failure.
int folderOf(const fs::path& root, const std::vector<fs::path>& parts,
             std::map<std::string, int>* held, bool& owned, FileProblem& problem,
             std::string& reason) {
    // The cache key is the root plus every folder part: root "/p" with parts ["a", "b", "x.jpg"]
    // gives "/p/a/b", and a file straight under the root gives "/p".
    owned = true;
    std::string key;
    if (held) {
        key = root.native();
        for (size_t i = 0; i + 1 < parts.size(); ++i) key.append("/").append(parts[i].native());
        if (auto it = held->find(key); it != held->end()) {
            owned = false;
            return it->second;
        }
    }
    // The batch folder itself is the user's choice and may be reached through a link; below it,
    // each step is taken from the folder before it, never through a link.
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (dir < 0) {
        const int e = errno;
        problem = e == ENOENT ? FileProblem::missing : FileProblem::unreadable;
        reason = "the batch folder cannot be opened: " + errnoText(e);
        return -1;
    }
    // Each step is opened relative to the previous folder with O_NOFOLLOW, and the previous folder
    // is closed only once the next one is open. On failure, the link test comes first, then
    // ENOTDIR.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const fs::path& name = parts[i];
        const int next = ::openat(dir, name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (next < 0) {
            // errno is saved before isLinkAt and close, which can change it.
            const int e = errno;
            if (isLinkAt(dir, name)) {
                problem = FileProblem::link;
                reason = "the folder '" + text(name) + "' is a link; links are not followed";
            } else if (e == ENOTDIR) {
                problem = FileProblem::notRegular;
                reason = "'" + text(name) + "' is not a folder";
            } else {
                problem = e == ENOENT ? FileProblem::missing : FileProblem::unreadable;
                reason = "the folder '" + text(name) + "' cannot be opened: " + errnoText(e);
            }
            ::close(dir);
            return -1;
        }
        ::close(dir);
        dir = next;
    }
    // Emptying the cache closes descriptors that other calls fetched. This is only sound because
    // every caller keeps BatchDirs' mutex locked for as long as it uses its folder. The folder
    // just opened goes in after the clear and stays valid.
    if (held) {
        if (held->size() >= kMaxHeldFolders) {
            for (const auto& [path, fd] : *held) ::close(fd);
            held->clear();
        }
        held->emplace(std::move(key), dir);
        owned = false;
    }
    return dir;
}

}  // namespace

BatchFile BatchFile::open(const fs::path& folder, const fs::path& file, FileProblem& problem,
                          std::string& reason, BatchDirs* dirs) {
    problem = FileProblem::none;
    BatchFile out;
    const fs::path root = rootOf(folder, file);
    const auto parts = componentsBelow(root, file);
    if (!parts) {
        problem = FileProblem::unreadable;
        reason = "the file does not lie below the batch folder";
        return out;
    }
    std::unique_lock<std::mutex> lock;
    // The lock lasts until the function returns, which covers the use of a cached folder
    // descriptor that another thread's folderOf could otherwise close.
    if (dirs) lock = std::unique_lock(dirs->mutex_);
    bool owned = true;
    const int dir = folderOf(root, *parts, dirs ? &dirs->fds_ : nullptr, owned, problem, reason);
    if (dir < 0) return out;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the opening up.
    const fs::path& name = parts->back();
    // O_NOFOLLOW refuses a link as the last component, and O_NOCTTY keeps a terminal from becoming
    // the controlling terminal.
    const int fd =
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // errno is captured before isLinkAt and close, which may overwrite it. ENXIO, which open can
    // give for special files, is reported as not a regular file.
    const int e = errno;
    const bool link = fd < 0 && isLinkAt(dir, name);
    // A cached folder stays open for later files; only a folder this call owns is closed.
    if (owned) ::close(dir);
    if (fd < 0) {
        if (link) {
            problem = FileProblem::link;
            reason = "the file is a link; links are not followed";
        } else {
            problem = e == ENOENT  ? FileProblem::missing
                      : e == ENXIO ? FileProblem::notRegular
                                   : FileProblem::unreadable;
            reason = "the file cannot be opened: " + errnoText(e);
        }
        return out;
    }
    out.fd_ = fd;
    // The type is checked with fstat on the opened descriptor, so the object checked is the same
    // one that will be read.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        problem = FileProblem::unreadable;
        reason = "the file cannot be measured: " + errnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = FileProblem::notRegular;
        reason = "not a regular file";
    } else if (fcntl(fd, F_SETFL, 0) != 0) {
        // Only O_NONBLOCK of the flags it was opened with can change: this clears just that.
        problem = FileProblem::unreadable;
        reason = "the file cannot be prepared for reading: " + errnoText(errno);
    }
    if (problem != FileProblem::none) {
        out.close();
    } else {
        // Kept so that identityAtOpen needs no second fstat.
        out.atOpen_ = identityOf(st);
    }
    return out;
}

std::optional<FileIdentity> BatchFile::identityAtOpen(std::string& reason) const {
    if (atOpen_) return atOpen_;
    return identity(reason);
}

// Checks the name inside its folder without opening it, so a FIFO or device is classified without
// being opened.
std::optional<FileIdentity> BatchFile::look(const fs::path& folder, const fs::path& file,
                                            FileProblem& problem, std::string& reason,
                                            BatchDirs* dirs) {
    problem = FileProblem::none;
    const fs::path root = rootOf(folder, file);
    const auto parts = componentsBelow(root, file);
    if (!parts) {
        problem = FileProblem::unreadable;
        reason = "the file does not lie below the batch folder";
        return std::nullopt;
    }
    std::unique_lock<std::mutex> lock;
    if (dirs) lock = std::unique_lock(dirs->mutex_);
    bool owned = true;
    const int dir = folderOf(root, *parts, dirs ? &dirs->fds_ : nullptr, owned, problem, reason);
    if (dir < 0) return std::nullopt;
    struct stat st {};
    const int r = fstatat(dir, parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int e = errno;
    if (owned) ::close(dir);
    if (r != 0) {
        problem = e == ENOENT ? FileProblem::missing : FileProblem::unreadable;
        reason = "the file cannot be measured: " + errnoText(e);
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        problem = FileProblem::link;
        reason = "the file is a link; links are not followed";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = FileProblem::notRegular;
        reason = "not a regular file";
        return std::nullopt;
    }
    return identityOf(st);
}

// A fresh fstat each time, so comparing the result with an earlier identity shows changes made
// since then.
std::optional<FileIdentity> BatchFile::identity(std::string& reason) const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        reason = "the file cannot be measured: " + errnoText(errno);
        return std::nullopt;
    }
    return identityOf(st);
}

// Retries on EINTR and continues after partial reads. It stops early only at end of file,
// returning the bytes read, or returns -1 on error.
int64_t BatchFile::readAt(int64_t offset, uint8_t* out, size_t n, std::string& reason) const {
    size_t total = 0;
    while (total < n) {
        const ssize_t got =
            ::pread(fd_, out + total, n - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            if (errno == EINTR) continue;
            reason = errnoText(errno);
            return -1;
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(total);
}

#endif

// Opens the file and records its identity. Content is read only for sizes from 1 to readLimit,
// into a buffer that leaves headerRoom free bytes in front: with headerRoom 12 and size 100, the
// vector holds 112 bytes and the content fills 12 to 111. The identity is returned even when the
// content is left out.
Measurement measureBatchFile(const fs::path& folder, const fs::path& file, BatchDirs* dirs,
                             size_t readLimit, size_t headerRoom) {
    Measurement m;
    BatchFile f = BatchFile::open(folder, file, m.problem, m.reason, dirs);
    if (!f.isOpen()) return m;
    m.identity = f.identityAtOpen(m.reason);
    if (!m.identity) m.problem = FileProblem::unreadable;
    if (!m.identity || m.identity->size <= 0 ||
        m.identity->size > static_cast<int64_t>(readLimit)) {
        return m;
    }
    // Anything odd (a read error, fewer bytes, a change under the read) leaves the content out:
    // the file's turn then reads it afresh and meets the fault where it is reported.
    const size_t n = static_cast<size_t>(m.identity->size);
    auto content = std::make_shared<std::vector<uint8_t>>(headerRoom + n);
    std::string why;
    if (f.readAt(0, content->data() + headerRoom, n, why) != static_cast<int64_t>(n)) return m;
    // A second identity taken after the read must match the one from open, or the content is
    // dropped.
    if (f.identity(why) != m.identity) return m;
    m.content = std::move(content);
    return m;
}

// What the worker and the loop share. The worker touches the file and the slot it was asked to
// fill; the loop touches a slot only after the worker handed it over, and owner only on the loop.
struct ChunkReader::Shared {
    // Holds state shared with the worker, which the loop reaches by posting through `back`.
    explicit Shared(asio::any_io_executor ex) : back(std::move(ex)) {}
    LoopReturn back;
    ChunkReader* owner = nullptr;  // loop side only; cleared when the reader goes
    std::atomic<bool> abandoned{false};
    fs::path folder, file;
    std::optional<FileIdentity> expected;  // the worker's after construction
    int64_t from = 0, size = 0;
    size_t chunkSize = 0, headerRoom = 0;
    std::vector<std::vector<uint8_t>> slots;
    BatchFile handle;     // worker side
    bool failed = false;  // worker side: after a failure nothing more is read
    int64_t sendPos = 0;  // worker side: where sendDirect goes on
    bool noSendfile = false;
    std::vector<uint8_t> buffer;  // worker side, for files the kernel cannot send directly

    // The chunk is dropped if the reader has gone. Otherwise it is queued, and cancelling wake_
    // ends the loop's current waitReady. chunk.frame points into a slot owned by Shared, so it
    // stays valid while the slot is not refilled.
    void deliver(Chunk chunk, std::shared_ptr<Shared> self) {
        back.post([self = std::move(self), chunk = std::move(chunk)]() mutable {
            if (ChunkReader* r = self->owner) {
                r->ready_.push_back(std::move(chunk));
                r->wake_.cancel();
            }
        });
    }
};

ChunkReader::ChunkReader(asio::any_io_executor ex, fs::path folder, fs::path file,
                         std::optional<FileIdentity> expected, int64_t from, int64_t size,
                         size_t chunkSize, size_t headerRoom, size_t depth)
    : shared_(std::make_shared<Shared>(ex)), wake_(ex, asio::steady_timer::time_point::max()) {
    auto& s = *shared_;
    s.owner = this;
    s.folder = std::move(folder);
    s.file = std::move(file);
    s.expected = expected;
    s.from = from;
    s.size = size;
    s.chunkSize = chunkSize;
    s.headerRoom = headerRoom;
    // Example: size 300 KiB, from 0, chunk 128 KiB gives left 307200 and ceil(307200 / 131072) = 3
    // chunks. When from >= size there are 0 chunks.
    const int64_t left = std::max<int64_t>(0, size - from);
    chunkCount_ = (left + static_cast<int64_t>(chunkSize) - 1) / static_cast<int64_t>(chunkSize);
    s.sendPos = from;
    // One slot per chunk, capped by depth, and at least one. Depth 0 means no slots, which is the
    // sendDirect case; release() then submits nothing.
    const size_t slots =
        depth == 0
            ? 0
            : static_cast<size_t>(std::clamp<int64_t>(chunkCount_, 1, static_cast<int64_t>(depth)));
    // Small files need small buffers: thousands of thumbnails must not cost 128 KiB each.
    const size_t slotSize = headerRoom + static_cast<size_t>(std::min<int64_t>(left, chunkSize));
    // A 20 KiB file gets one slot of headerRoom + 20480 bytes rather than a full chunk.
    s.slots.assign(slots, std::vector<uint8_t>(slotSize));
}

// Clearing owner makes posts still in flight do nothing, and `abandoned` stops queued reads and
// the sendDirect loop.
ChunkReader::~ChunkReader() {
    shared_->owner = nullptr;
    shared_->abandoned = true;
    shared_->back.close();
    // The file is closed on the worker, after whatever read it is doing.
    runOnFileWorker([shared = std::move(shared_)] {});
}

// Opening happens on the worker, and its result is posted back to the loop.
Awaitable<ChunkReader::Opened> ChunkReader::open() {
    auto shared = shared_;
    runOnFileWorker([shared] {
        auto& s = *shared;
        Opened result;
        s.handle = BatchFile::open(s.folder, s.file, result.problem, result.reason);
        if (!s.handle.isOpen()) {
            result.status = Status::openFailed;
        } else if (auto id = s.handle.identityAtOpen(result.reason)) {
            result.identity = *id;
            // With no expected identity given, the one found at open becomes the reference, so
            // later checks catch only changes made after opening.
            if (!s.expected) s.expected = id;
            if (*s.expected != *id) {
                result.status = Status::changed;
                result.reason = "the file changed since it was measured";
            }
        } else {
            result.status = Status::openFailed;
            result.problem = FileProblem::unreadable;
        }
        // A failed opening sets `failed`, so reads queued behind it return at once.
        s.failed = result.status != Status::ok;
        s.back.post([shared, result] {
            if (ChunkReader* r = shared->owner) {
                r->opened_ = result;
                r->wake_.cancel();
            }
        });
    });
    // Read ahead at once: the reads queue behind the opening and do nothing if it failed.
    while (nextSubmit_ < chunkCount_ && nextSubmit_ < static_cast<int64_t>(shared_->slots.size())) {
        submitRead();
    }
    while (!opened_) co_await waitReady();
    co_return *opened_;
}

// The timer never expires on its own; only a cancel from a posted handler ends the wait. as_tuple
// keeps the cancellation error from throwing.
Awaitable<void> ChunkReader::waitReady() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void ChunkReader::submitRead() {
    // Chunk i starts at from + i * chunkSize, where from can be a resume point. In the 300 KiB
    // example, index 2 starts at 262144 and reads 45056 bytes.
    const int64_t index = nextSubmit_++;
    const bool last = index == chunkCount_ - 1;
    runOnFileWorker([shared = shared_, index, last] {
        auto& s = *shared;
        if (s.failed || s.abandoned) return;
        const int64_t offset = s.from + index * static_cast<int64_t>(s.chunkSize);
        const size_t n = static_cast<size_t>(std::min<int64_t>(s.chunkSize, s.size - offset));
        // Slots are reused in a ring: with two slots, chunk 2 goes into chunk 0's slot. So
        // release() must come only after the caller is done with a chunk's frame.
        auto& slot = s.slots[static_cast<size_t>(index) % s.slots.size()];
        Chunk chunk;
        if (last) {
            // A file rewritten while it was sent would reach the device half old, half new.
            auto id = s.handle.identity(chunk.reason);
            if (!id) {
                chunk.status = Status::readError;
            } else if (*id != *s.expected) {
                chunk.status = Status::changed;
                chunk.reason = "the file changed since it was measured";
            }
        }
        // After a failure, `failed` makes later queued reads return without delivering anything,
        // so the loop gets the failing chunk and nothing after it.
        if (chunk.status == Status::ok) {
            const int64_t got =
                s.handle.readAt(offset, slot.data() + s.headerRoom, n, chunk.reason);
            if (got < 0) {
                chunk.status = Status::readError;
            } else if (static_cast<size_t>(got) < n) {
                chunk.status = Status::shortRead;
                chunk.reason = "expected " + std::to_string(n) + " bytes at " +
                               std::to_string(offset) + ", got " + std::to_string(got);
            }
        }
        if (chunk.status == Status::ok) {
            chunk.frame = slot.data();
            chunk.size = n;
        } else {
            s.failed = true;
        }
        s.deliver(std::move(chunk), shared);
    });
}

// Waits until a delivered chunk is queued, then hands over the oldest.
Awaitable<ChunkReader::Chunk> ChunkReader::next() {
    while (ready_.empty()) co_await waitReady();
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    co_return chunk;
}

// One new read per released chunk keeps at most slots.size() reads in flight.
void ChunkReader::release() {
    if (!shared_->slots.empty() && nextSubmit_ < chunkCount_) submitRead();
}

// The worker fills the buffer and the result, then sets done; the loop reads them only after it saw
// done. The worker wakes the loop only when the loop already waits.
struct PreparedFile::Shared {
    explicit Shared(asio::any_io_executor ex) : back(std::move(ex)) {}
    LoopReturn back;
    PreparedFile* owner = nullptr;  // loop side only; cleared when the loop side goes
    fs::path folder, file;
    FileIdentity expected;
    size_t size = 0, headerRoom = 0;
    std::shared_ptr<std::vector<uint8_t>> content;  // read with the measuring, if it was
    std::shared_ptr<BatchDirs> dirs;
    std::vector<uint8_t> buffer;
    Result result;
    std::mutex mutex;
    std::atomic<bool> done{false};
    bool loopWaits = false;  // under mutex

    // The file at its place is still the one measured: what was read with the measuring is it.
    bool useContent(Result& r) {
        if (!content || content->size() != headerRoom + size) return false;
        const auto id = BatchFile::look(folder, file, r.problem, r.reason, dirs.get());
        if (!id) {
            r.status = Status::openFailed;
        } else if (*id != expected) {
            r.status = Status::changed;
            r.reason = "the file changed since it was measured";
        } else {
            buffer = std::move(*content);
        }
        content.reset();
        return true;
    }

    // Without content kept from the measuring, the file is opened and checked against the expected
    // identity. It is then read whole and measured again to catch writes during the read.
    void work(const std::shared_ptr<Shared>& self) {
        Result r;
        if (useContent(r)) {
            finish(self, std::move(r));
            return;
        }
        BatchFile f = BatchFile::open(folder, file, r.problem, r.reason, dirs.get());
        if (!f.isOpen()) {
            r.status = Status::openFailed;
        } else if (auto id = f.identityAtOpen(r.reason); !id) {
            r.status = Status::openFailed;
            r.problem = FileProblem::unreadable;
        } else if (*id != expected) {
            r.status = Status::changed;
            r.reason = "the file changed since it was measured";
        } else {
            const size_t n = size;
            buffer.resize(headerRoom + n);
            const int64_t got = f.readAt(0, buffer.data() + headerRoom, n, r.reason);
            if (got < 0) {
                r.status = Status::readError;
            } else if (static_cast<size_t>(got) < n) {
                r.status = Status::shortRead;
                r.reason =
                    "expected " + std::to_string(n) + " bytes at 0, got " + std::to_string(got);
            } else if (auto after = f.identity(r.reason); !after) {
                r.status = Status::readError;
            } else if (*after != expected) {
                // Written to while it was read: what was read may be half old, half new.
                r.status = Status::changed;
                r.reason = "the file changed since it was measured";
            }
        }
        finish(self, std::move(r));
    }

    // result is written before the release store of done, and result() reads it after an acquire
    // load. Setting done under the mutex means either this side sees loopWaits and posts a wake,
    // or the loop sees done before it waits.
    void finish(const std::shared_ptr<Shared>& self, Result r) {
        if (r.status != Status::ok) buffer = {};
        result = std::move(r);
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            done.store(true, std::memory_order_release);
            wake = loopWaits;
        }
        if (wake) {
            back.post([self] {
                if (PreparedFile* p = self->owner) p->wake_.cancel();
            });
        }
    }
};

// The work is queued as soon as the object exists; result() only waits for it.
PreparedFile::PreparedFile(asio::any_io_executor ex, fs::path folder, fs::path file,
                           FileIdentity expected, size_t size, size_t headerRoom,
                           std::shared_ptr<std::vector<uint8_t>> content,
                           std::shared_ptr<BatchDirs> dirs)
    : shared_(std::make_shared<Shared>(ex)), wake_(ex, asio::steady_timer::time_point::max()) {
    auto& s = *shared_;
    s.content = std::move(content);
    s.dirs = std::move(dirs);
    s.owner = this;
    s.folder = std::move(folder);
    s.file = std::move(file);
    s.expected = expected;
    s.size = size;
    s.headerRoom = headerRoom;
    runOnFileWorker([shared = shared_] { shared->work(shared); });
}

// Does not wait for the worker: its job holds its own reference, so Shared and the buffer live
// until both sides let go.
PreparedFile::~PreparedFile() {
    shared_->owner = nullptr;
    shared_->back.close();
}

Awaitable<PreparedFile::Result> PreparedFile::result() {
    auto& s = *shared_;
    // Fast path: the work is already done, so there is no lock and no wait.
    if (!s.done.load(std::memory_order_acquire)) {
        {
            std::lock_guard lock(s.mutex);
            // Re-checked under the mutex, so a finish that came between the two loads is not
            // missed.
            if (!s.done.load(std::memory_order_acquire)) s.loopWaits = true;
        }
        while (!s.done.load(std::memory_order_acquire)) {
            co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }
    co_return s.result;
}

// The start of the buffer, header room included; empty when the work failed.
uint8_t* PreparedFile::frame() {
    return shared_->buffer.data();
}

// The content length without the header room; 0 after a failure.
size_t PreparedFile::size() const {
    const auto& b = shared_->buffer;
    return b.size() > shared_->headerRoom ? b.size() - shared_->headerRoom : 0;
}

#ifdef __linux__

namespace {

// Waits until the socket takes more data, at most until the deadline.
bool waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
    // Polls for at most one second at a time so the deadline is checked again. It returns true on
    // readiness, and also on a poll error other than EINTR, so that the next write reports the
    // error. It returns false only once the deadline has passed.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (r > 0 || (r < 0 && errno != EINTR)) return true;  // the next write tells
    }
}

enum class Wrote { all, failed, timedOut };

Wrote sendAll(int fd, const uint8_t* data, size_t n, int flags, std::chrono::milliseconds limit,
              std::string& reason) {
    size_t done = 0;
    // The deadline restarts after each write that makes progress, so `limit` bounds time without
    // progress rather than the whole transfer: with a 5 s limit, a 10 s send that keeps moving
    // does not time out.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < n) {
        // MSG_NOSIGNAL turns a peer that hung up into an EPIPE error instead of SIGPIPE.
        const ssize_t k = ::send(fd, data + done, n - done, flags | MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<size_t>(k);
            deadline = std::chrono::steady_clock::now() + limit;
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable(fd, deadline)) return Wrote::timedOut;
            continue;
        }
        reason = k == 0 ? "the socket took nothing" : errnoText(errno);
        return Wrote::failed;
    }
    return Wrote::all;
}

}  // namespace

// On the worker, sends chunks from sendPos up to `until`, each preceded by a 12-byte header that
// the callback fills. It stops at `until`, on any failure, or after 40 ms of sending, and the loop
// calls again to go on. The worker closes socketFd when the job ends, whatever happened.
Awaitable<ChunkReader::Sent> ChunkReader::sendDirect(int socketFd, int64_t until,
                                                     std::chrono::milliseconds flushLimit,
                                                     std::function<void(uint8_t*, size_t)> header) {
    sent_.reset();
    runOnFileWorker([shared = shared_, socketFd, until, flushLimit, header = std::move(header)] {
        auto& s = *shared;
        Sent r;
        // A reader that already failed skips the loop but still reports, and still closes the
        // socket.
        if (s.failed || s.abandoned) {
            r.status = Status::openFailed;
            r.reason = "the file is not open";
        }
        const auto started = std::chrono::steady_clock::now();
        int64_t pos = s.sendPos;
        auto fail = [&](Status status, std::string reason) {
            r.status = status;
            r.reason = std::move(reason);
        };
        while (r.status == Status::ok && !r.linkFailed && !r.timedOut && pos < until &&
               !s.abandoned) {
            // The last chunk can be short: size 300 KiB at pos 262144 gives n = 45056.
            const size_t n = static_cast<size_t>(std::min<int64_t>(s.chunkSize, s.size - pos));
            // The file must still hold the chunk (a frame is announced before its bytes are
            // read), and before the last chunk it must still be the file measured.
            std::string why;
            const auto id = s.handle.identity(why);
            if (!id) {
                fail(Status::readError, why);
                break;
            }
            // Only the chunk that reaches the end compares the whole identity, so a rewrite during
            // the send is caught before the file's last bytes go out.
            if (pos + static_cast<int64_t>(n) >= s.size && *id != *s.expected) {
                fail(Status::changed, "the file changed since it was measured");
                break;
            }
            // (A file that still has its measured size is read as it is: some report no size.)
            if (id->size < pos + static_cast<int64_t>(n) && id->size != s.expected->size) {
                fail(Status::shortRead, "expected " + std::to_string(n) + " bytes at " +
                                            std::to_string(pos) + ", the file has " +
                                            std::to_string(id->size));
                break;
            }
            // Set by an earlier chunk that met the fallback below; the following chunks are read
            // and then sent.
            const bool buffered = s.noSendfile;
            if (buffered) {
                s.buffer.resize(s.chunkSize);
                const int64_t got = s.handle.readAt(pos, s.buffer.data(), n, why);
                if (got < 0) {
                    fail(Status::readError, why);
                    break;
                }
                if (static_cast<size_t>(got) < n) {
                    fail(Status::shortRead, "expected " + std::to_string(n) + " bytes at " +
                                                std::to_string(pos) + ", got " +
                                                std::to_string(got));
                    break;
                }
            }
            uint8_t head[12];
            header(head, n);
            // With sendfile, MSG_MORE holds the header back so that it leaves together with the
            // file data rather than as a lone small packet.
            Wrote w =
                sendAll(socketFd, head, sizeof head, buffered ? 0 : MSG_MORE, flushLimit, why);
            if (w == Wrote::all && buffered) {
                w = sendAll(socketFd, s.buffer.data(), n, 0, flushLimit, why);
            } else if (w == Wrote::all) {
                // sendfile advances `off` itself, and each transfer that makes progress restarts
                // the deadline.
                off_t off = static_cast<off_t>(pos);
                size_t left = n;
                auto deadline = std::chrono::steady_clock::now() + flushLimit;
                while (left > 0 && w == Wrote::all && r.status == Status::ok) {
                    const ssize_t k = ::sendfile(socketFd, s.handle.fd(), &off, left);
                    if (k > 0) {
                        left -= static_cast<size_t>(k);
                        deadline = std::chrono::steady_clock::now() + flushLimit;
                    } else if (k == 0) {
                        fail(Status::shortRead, "the file ended at " + std::to_string(off));
                    } else if (errno == EINTR) {
                    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        if (!waitWritable(socketFd, deadline)) w = Wrote::timedOut;
                    } else if ((errno == EINVAL || errno == ENOSYS) && left == n) {
                        // This file system cannot hand its pages to a socket: read, then send.
                        s.noSendfile = true;
                        s.buffer.resize(s.chunkSize);
                        const int64_t got = s.handle.readAt(pos, s.buffer.data(), n, why);
                        if (got < 0) {
                            fail(Status::readError, why);
                        } else if (static_cast<size_t>(got) < n) {
                            fail(Status::shortRead,
                                 "the file ended at " + std::to_string(pos + got));
                        } else {
                            w = sendAll(socketFd, s.buffer.data(), n, 0, flushLimit, why);
                            left = 0;
                        }
                    } else if (errno == EIO) {
                        fail(Status::readError, errnoText(errno));
                    } else {
                        why = errnoText(errno);
                        w = Wrote::failed;
                    }
                }
                // The header went out but its payload did not complete, so the stream is no longer
                // on a frame boundary.
                if (r.status != Status::ok || w != Wrote::all) r.frameCut = true;
            }
            // Handles a failed or timed-out write from any of the send paths.
            if (w != Wrote::all) {
                r.frameCut = true;
                r.linkFailed = w == Wrote::failed;
                r.timedOut = w == Wrote::timedOut;
                if (r.reason.empty()) r.reason = w == Wrote::timedOut ? "flush time out" : why;
                break;
            }
            if (r.status != Status::ok) break;
            pos += static_cast<int64_t>(n);
            r.bytes += static_cast<int64_t>(n);
            // At most about 40 ms of sending per call, so the loop hears of progress regularly.
            if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(40)) break;
        }
        s.sendPos = pos;
        // After a failure or a cut frame, nothing more is read or sent from this reader.
        if (r.status != Status::ok || r.frameCut) s.failed = true;
        ::close(socketFd);
        s.back.post([shared, r] {
            if (ChunkReader* o = shared->owner) {
                o->sent_ = r;
                o->wake_.cancel();
            }
        });
    });
    while (!sent_) co_await waitReady();
    co_return *sent_;
}

#endif

}  // namespace orvel
