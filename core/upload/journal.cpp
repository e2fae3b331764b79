/*
 * Keeps a crash-safe journal of a batch upload: the timestamp derived for each asset and how far
 * each of its files got, so a later run can resume. On disk it is a snapshot of checksummed JSON
 * lines (a header, one line per asset, and an end line that counts them), plus an append-only log
 * of later asset and file records whose header carries the snapshot's generation. The loop side
 * calls assign and the file* methods under mutex_; these update live_ and queue Change entries.
 * flush and close, under ioMutex_, take those changes into mirror_ and then either append the
 * dirty records to the log with a data sync or rewrite snapshot and log together. JournalRecorder
 * turns upload events into these calls and coalesces flushes with a timer, and load refuses a
 * journal on any checksum, bound or seed-check fault, which makes open set the files aside and
 * start afresh.
 */
#include "core/upload/journal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>
#include <thread>

#include "core/base/job_thread.h"
#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/protocol/mscmd.h"
#include "core/protocol/utf8.h"
#include "core/upload/file_reader.h"
#include "core/upload/folder_model.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvel {

namespace fs = std::filesystem;

namespace {

// The header version; load refuses any other value.
constexpr int kJournalVersion = 1;

// 64-bit FNV-1a: each byte is xored in, then the hash is multiplied by the prime. It serves as the
// line checksum and in journal file names.
uint64_t fnv1a64(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Lowercase hex, two digits per byte, high nibble first.
std::string hex(const uint8_t* b, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

// Bytes are laid out big-endian, so the 16 hex digits read as the number itself.
std::string hex64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return hex(b, 8);
}

// Accepts lowercase digits only, matching hex(); "AB" or a wrong length fails. out may be partly
// written when it fails.
bool unhex(std::string_view s, uint8_t* out, size_t n) {
    if (s.size() != n * 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Produces the 8-4-4-4-12 layout. The string starts filled with '-', and the index skips one slot
// before bytes 4, 6, 8 and 10, which leaves dashes at 8, 13, 18 and 23.
std::string uuidText(const uint8_t* b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(36, '-');
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
        out[at++] = digits[b[i] >> 4];
        out[at++] = digits[b[i] & 15];
    }
    return out;
}

// Little-endian, 8 bytes, so the hashed message does not depend on the host's byte order.
void putLe64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The id is a keyed hash of the key and every file's path, kind code and identity. Each text ends
// with a NUL, so "ab"+"c" and "a"+"bc" differ. The same seed and the same files give the same id,
// so a rerun finds its earlier asset; a change of size, time or file index gives a new one.
void deriveId(const uint8_t seed[16], const std::string& key,
              const std::vector<JournalFileIn>& files, uint8_t out[16]) {
    std::string msg = key;
    msg.push_back('\0');
    for (const auto& f : files) {
        msg += f.path;
        msg.push_back('\0');
        putLe64(msg, static_cast<uint64_t>(assetTypeCode(f.kind)));
        putLe64(msg, static_cast<uint64_t>(f.identity.size));
        putLe64(msg, static_cast<uint64_t>(f.identity.modified));
        putLe64(msg, f.identity.volume);
        putLe64(msg, f.identity.index);
    }
    sipHash128(seed, msg.data(), msg.size(), out);
    // Sets the version nibble to 4 and the top two variant bits to 10, so the bytes have the form
    // of a random UUID. isUuidText does not check these bits.
    out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
}

std::string deriveTimestamp(const uint8_t seed[16], const std::string& key,
                            const std::vector<JournalFileIn>& files) {
    uint8_t out[16];
    deriveId(seed, key, files, out);
    return uuidText(out);
}

// Accepts only lowercase hex with dashes exactly at 8, 13, 18 and 23, so uppercase UUID text is
// refused.
bool isUuidText(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = s[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Only codes 0, 1 and 3 map to a kind. Code 2 passes the 0..3 range check in integer() and is
// refused here.
std::optional<OrvelAssetType> kindOfCode(int64_t code) {
    switch (code) {
        case 0:
            return OrvelAssetType::image;
        case 1:
            return OrvelAssetType::thumbImage;
        case 3:
            return OrvelAssetType::video;
    }
    return std::nullopt;
}

std::optional<JournalFileState> stateOfText(const std::string& s) {
    if (s == "notStarted") return JournalFileState::notStarted;
    if (s == "partial") return JournalFileState::partial;
    if (s == "confirmed") return JournalFileState::confirmed;
    return std::nullopt;
}

// Records are formatted by hand: a snapshot of a large batch holds tens of thousands of them.
void appendJsonText(std::string& out, std::string_view v) {
    static const char* digits = "0123456789abcdef";
    out.push_back('"');
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            out += "\\u00";
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

template <class T>
void appendNumber(std::string& out, T v) {
    // 24 chars hold any 64-bit integer: at most 20 digits plus a sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends the journal line of `body`: its checksum, a space, the body, "\n".
void appendLine(std::string& out, std::string_view body) {
    out += hex64(fnv1a64(body));
    out.push_back(' ');
    out += body;
    out.push_back('\n');
}

// Field readers that refuse anything but the expected kind and range.
struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Bad both when obj is not an object and when the key is absent, so callers always get a
// real element.
const Json& need(const Json& obj, const char* key) {
    if (!obj.is_object()) throw Bad("a record is not an object");
    auto it = obj.find(key);
    if (it == obj.end()) throw Bad(std::string("\"") + key + "\" is missing");
    return *it;
}

// The byte length is checked before UTF-8 validity, and a copy of the text is returned.
std::string text(const Json& obj, const char* key, size_t maxBytes) {
    const Json& v = need(obj, key);
    if (!v.is_string()) throw Bad(std::string("\"") + key + "\" is not a text");
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > maxBytes || !isStrictUtf8(s)) throw Bad(std::string("\"") + key + "\" is bad");
    return s;
}

// An unsigned JSON number above INT64_MAX is refused before the cast, so 2^63 cannot wrap to a
// negative value. Floats are refused, and the result must lie in [lo, hi].
int64_t integer(const Json& obj, const char* key, int64_t lo, int64_t hi) {
    const Json& v = need(obj, key);
    int64_t x = 0;
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw Bad(std::string("\"") + key + "\" is out of range");
        x = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        x = v.get<int64_t>();
    } else {
        throw Bad(std::string("\"") + key + "\" is not an integer");
    }
    if (x < lo || x > hi) throw Bad(std::string("\"") + key + "\" is out of range");
    return x;
}

// Also accepts a non-negative number held as signed, since the parser may store a small value
// either way.
uint64_t unsignedInt(const Json& obj, const char* key) {
    const Json& v = need(obj, key);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    throw Bad(std::string("\"") + key + "\" is not a non-negative integer");
}

// The largest file size a record may claim: 2^62 bytes.
constexpr int64_t kMaxSize = int64_t{1} << 62;

// held and sent are bounded by the size read just above, so a record can never claim more bytes
// than its file has.
JournalFile parseFile(const Json& j, const JournalLimits& limits) {
    JournalFile f;
    f.path = text(j, "path", limits.maxPathBytes);
    if (f.path.empty()) throw Bad("a file path is empty");
    const auto kind = kindOfCode(integer(j, "kind", 0, 3));
    if (!kind) throw Bad("a file kind is unknown");
    f.kind = *kind;
    f.identity.size = integer(j, "size", 0, kMaxSize);
    f.identity.modified = integer(j, "modified", INT64_MIN, INT64_MAX);
    f.identity.volume = unsignedInt(j, "volume");
    f.identity.index = unsignedInt(j, "index");
    const auto state = stateOfText(text(j, "state", 16));
    if (!state) throw Bad("a file state is unknown");
    f.state = *state;
    f.held = integer(j, "held", 0, f.identity.size);
    f.sent = integer(j, "sent", 0, f.identity.size);
    return f;
}

// Reads at most `limit` bytes of a regular file that is not a link; nullopt when it is missing.
std::optional<std::string> readBounded(const fs::path& path, uint64_t limit, std::string& why) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is refused, not followed. A missing
    // entry, or a failure reading its status, gives nullopt; every other refusal gives an empty
    // string with why set.
    const auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
    if (st.type() != fs::file_type::regular) {
        why = "it is not a regular file";
        return std::string();
    }
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
    // O_NOFOLLOW covers a link swapped in after the status check. O_NONBLOCK keeps a FIFO put in
    // its place from blocking the open, and fstat then confirms the file is regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat sb {};
    if (fd >= 0 && (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        ::close(fd);
        why = "it is not a regular file";
        return std::string();
    }
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!f && fd >= 0) ::close(fd);
#endif
    if (!f) {
        why = "it cannot be opened";
        return std::string();
    }
    std::string out;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Stops as soon as the total would pass limit. With limit 100 and a 150-byte file, the
        // first read returns 150 bytes and the file is refused without appending them.
        if (out.size() + n > limit) {
            std::fclose(f);
            why = "it is larger than " + std::to_string(limit) + " bytes";
            return std::string();
        }
        out.append(buf, n);
    }
    // fread returning 0 means either end of file or an error, and ferror tells the two apart.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        why = "it cannot be read";
        return std::string();
    }
    return out;
}

// The lines of a journal file, checked, handed over one at a time (a large journal is never
// held as a whole tree of records). `tornTail`: a last line cut short or spoilt is dropped
// (only where the file may have been cut by a crash: the log). Anything else throws Bad.
size_t forEachLine(const std::string& content, const JournalLimits& limits, bool tornTailAllowed,
                   bool& tornTail, const std::function<void(const Json&, size_t)>& each) {
    size_t count = 0;
    tornTail = false;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t end = content.find('\n', pos);
        // A line is the last one when no newline follows it or when its newline is the file's
        // final byte.
        const bool last = end == std::string::npos || end + 1 == content.size();
        const std::string_view l(content.data() + pos,
                                 (end == std::string::npos ? content.size() : end) - pos);
        // reject ignores the fault only for the final line, and only when torn tails are allowed.
        // Anywhere else it throws with the line's 1-based number, counted from the lines accepted
        // so far.
        auto reject = [&](const std::string& why) {
            if (tornTailAllowed && last) {
                tornTail = true;
                return;
            }
            throw Bad("line " + std::to_string(count + 1) + ": " + why);
        };
        pos = end == std::string::npos ? content.size() : end + 1;
        // Text after the final newline is always a torn tail, because a complete file ends with
        // "\n".
        if (end == std::string::npos) {
            reject("cut short");
            break;
        }
        if (l.size() > limits.maxLineBytes) {
            reject("too long");
            continue;
        }
        // A line is 16 hex digits, a space and the body; 18 is the shortest length that leaves a
        // one-byte body.
        if (l.size() < 18 || l[16] != ' ') {
            reject("malformed");
            continue;
        }
        const std::string_view body = l.substr(17);
        // The checksum is compared as text, so uppercase digits fail.
        if (hex64(fnv1a64(body)) != l.substr(0, 16)) {
            reject("checksum mismatch");
            continue;
        }
        try {
            checkJsonBounds(body);
            Json j = Json::parse(body);
            // Each line holds exactly one top-level key, for example {"asset":{...}}.
            if (!j.is_object() || j.size() != 1) throw Bad("not a single record");
            each(j, count++);
        } catch (const Bad&) {
            throw;
        } catch (const std::exception& e) {
            throw Bad("line " + std::to_string(count + 1) + ": " + e.what());
        }
    }
    // Returns how many lines were handed over; a dropped torn tail is not counted.
    return count;
}

// Replaces the target if it exists: MoveFileEx with write-through on Windows, rename elsewhere.
bool renameOver(const fs::path& from, const fs::path& to, std::string& why) {
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = std::system_category().message(static_cast<int>(GetLastError()));
        return false;
    }
    return true;
#else
    if (::rename(from.c_str(), to.c_str()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
#endif
}

void syncFolder([[maybe_unused]] const fs::path& dir) {
#ifndef _WIN32
    // The rename itself must reach the disk, or a crash may bring the old name back.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open or fsync of the folder is ignored here; the rename has already been made.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#endif
}

// Sets a journal that cannot be trusted aside (one slot per journal: the newest bad one).
void setAside(const fs::path& snapshot, const fs::path& log, const std::string& suffix) {
    // Renames each of snapshot and log to name.suffix.ext (x.jsonl with "bad" becomes
    // x.bad.jsonl), replacing any earlier one there. If the rename fails the file is removed, so a
    // new journal can start in its place.
    for (const auto& p : {snapshot, log}) {
        std::error_code ec;
        // Checks the entry itself, so a dangling link is moved too.
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        fs::path aside = p;
        aside.replace_extension("." + suffix + p.extension().string());
        std::string why;
        if (!renameOver(p, aside, why)) fs::remove(p, ec);
    }
}

// Wall-clock milliseconds, used in the names of closed journals.
uint64_t nowMillis() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

namespace {

// A thread of its own for journal writes, so that a slow fsync never holds up reading or sending
// files.
JobThread& journalWriter() {
    static JobThread* writer = new JobThread;  // lives as long as the process
    return *writer;
}

}  // namespace

void runOnJournalWriter(std::function<void()> job) {
    journalWriter().submit(std::move(job));
}

// Shared with the timer's completion handler, so a handler that fires after the recorder is gone
// still touches live state.
struct JournalRecorder::Shared {
    // The timer starts at time_point::max and so never expires until schedule sets it.
    explicit Shared(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool armed = false;
};

JournalRecorder::JournalRecorder(asio::any_io_executor ex, std::shared_ptr<BatchJournal> journal,
                                 Timing timing)
    : journal_(std::move(journal)), shared_(std::make_shared<Shared>(ex)), timing_(timing) {}

// Cancels any pending flush and queues one last flush on the writer thread. The job holds its own
// shared_ptr to the journal.
JournalRecorder::~JournalRecorder() {
    shared_->timer.cancel();
    if (journal_) runOnJournalWriter([j = journal_] { j->flush(); });
}

// Keeps the earliest deadline. If a wait is armed to fire at or before now+delay, nothing changes;
// otherwise the timer is moved sooner, which cancels the earlier wait. For example, with a wait
// armed for 500 ms, a request for 100 ms re-arms it at 100 ms, while a request for 1 s leaves it
// alone.
void JournalRecorder::schedule(std::chrono::milliseconds delay) {
    const auto at = std::chrono::steady_clock::now() + delay;
    if (shared_->armed && shared_->timer.expiry() <= at) return;
    shared_->armed = true;
    shared_->timer.expires_at(at);
    // shared_ and journal_ are captured by value, so both outlive the recorder until the handler
    // has run.
    shared_->timer.async_wait([shared = shared_, j = journal_](std::error_code ec) {
        if (ec) return;  // re-armed sooner, or the recorder is gone
        shared->armed = false;
        runOnJournalWriter([j] { j->flush(); });
    });
}

// Items without a file path have no journal entry. fileName is looked up as the asset's timestamp
// text, and find() ignores anything that is not UUID text.
void JournalRecorder::fileResumed(const UploadItem& item, int64_t breakPoint) {
    if (!journal_ || !item.filePath) return;
    journal_->fileResumed(item.fileName, item.kind, breakPoint);
    schedule(timing_.progressInterval);
}

void JournalRecorder::fileProgress(const UploadItem& item, int64_t offset) {
    if (!journal_ || !item.filePath) return;
    journal_->fileProgress(item.fileName, item.kind, offset);
    schedule(timing_.progressInterval);
}

// Confirmations wait confirmWindow before their flush, not progressInterval.
void JournalRecorder::fileConfirmed(const UploadItem& item) {
    if (!journal_ || !item.filePath) return;
    journal_->fileConfirmed(item.fileName, item.kind);
    schedule(timing_.confirmWindow);
}

// One failed file keeps the batch from being closed as complete.
void JournalRecorder::fileFailed() {
    incomplete_ = true;
}

// completed_ is set only when the session reports complete and no file failed. A flush is
// scheduled at once in either case.
void JournalRecorder::sessionEnded(bool complete) {
    completed_ = complete && !incomplete_;
    if (journal_) schedule(std::chrono::milliseconds(0));
}

void JournalRecorder::sessionStopped() {
    if (journal_) schedule(std::chrono::milliseconds(0));
}

// Runs synchronously on the caller's thread. It cancels the timer, then closes a completed journal
// or flushes an incomplete one, and returns true only when close succeeds.
bool JournalRecorder::finishNow() {
    if (!journal_) return false;
    shared_->timer.cancel();
    shared_->armed = false;
    if (completed_) return journal_->close();
    journal_->flush();
    return false;
}

// Makes the same choice as finishNow but runs it on the writer thread. completed_ is copied into
// the job now, so a later change does not reach it.
Awaitable<bool> JournalRecorder::finish() {
    if (!journal_) co_return false;
    shared_->timer.cancel();
    shared_->armed = false;
    std::function<bool()> job = [j = journal_, close = completed_] {
        return close ? j->close() : (j->flush(), false);
    };
    auto done = journalWriter().result(std::move(job));
    co_return co_await std::move(done);
}

// The same line layout as appendLine, built from a dumped Json; used for the header.
std::string journalLine(const Json& record) {
    const std::string body = record.dump();
    return hex64(fnv1a64(body)) + " " + body + "\n";
}

// An unknown value falls back to "notStarted".
const char* journalFileStateText(JournalFileState s) {
    switch (s) {
        case JournalFileState::notStarted:
            return "notStarted";
        case JournalFileState::partial:
            return "partial";
        case JournalFileState::confirmed:
            return "confirmed";
    }
    return "notStarted";
}

// Keyed 128-bit hash. The key seeds four 64-bit lanes, and each whole 8-byte little-endian word is
// mixed in with two rounds. A final word holds the leftover bytes with the low byte of the length
// at the top; for 11 bytes that is 3 bytes plus 11<<56. Then four rounds give the first half and
// four more the second.
void sipHash128(const uint8_t key[16], const void* data, size_t size, uint8_t out[16]) {
    auto le64 = [](const uint8_t* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    };
    // b is always 13 to 32 here, so neither shift is by 64.
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const uint64_t k0 = le64(key), k1 = le64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1,
             v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    v1 ^= 0xee;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* p = static_cast<const uint8_t*>(data);
    // size rounded down to a multiple of 8.
    const size_t whole = size - size % 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = le64(p + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(size) << 56;
    for (size_t i = 0; i < size % 8; ++i) b |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xee;
    for (int i = 0; i < 4; ++i) round();
    const uint64_t h0 = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    for (int i = 0; i < 4; ++i) round();
    const uint64_t h1 = v0 ^ v1 ^ v2 ^ v3;
    // Both halves are written little-endian.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(h0 >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(h1 >> (8 * i));
    }
}

// The single-piece form: the producer hands over content once and then reports no more.
bool replaceFileAtomically(const fs::path& target, const std::string& content, std::string& why) {
    bool given = false;
    return replaceFileAtomically(
        target,
        [&](std::string& piece) {
            if (given) return false;
            given = true;
            piece = content;
            return true;
        },
        why);
}

// Writes target.tmp from the pieces next gives until it returns false, syncs it to disk, renames
// it over target and syncs the folder. A crash therefore leaves either the old file or the whole
// new one. On any failure the temp file is removed and why holds the reason.
bool replaceFileAtomically(const fs::path& target, const std::function<bool(std::string&)>& next,
                           std::string& why) {
    fs::path tmp = target;
    tmp += ".tmp";
    std::string piece;
#ifdef _WIN32
    // Share mode 0: no other handle can open the temp file while it is being written.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = std::system_category().message(static_cast<int>(GetLastError()));
        return false;
    }
    bool ok = true;
    while (ok && next(piece)) {
        size_t done = 0;
        while (ok && done < piece.size()) {
            DWORD wrote = 0;
            // Each WriteFile is capped at 1 GiB, so the count fits in a DWORD.
            const DWORD n = static_cast<DWORD>(std::min<size_t>(piece.size() - done, 1u << 30));
            // A zero-byte write counts as a failure, so the loop cannot spin.
            ok = WriteFile(h, piece.data() + done, n, &wrote, nullptr) && wrote > 0;
            done += wrote;
        }
    }
    ok = ok && FlushFileBuffers(h);
    if (!ok) why = std::system_category().message(static_cast<int>(GetLastError()));
    CloseHandle(h);
#else
    // Mode 0600 and O_NOFOLLOW: a link placed at the temp name is not followed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (ok && next(piece)) {
        size_t done = 0;
        while (ok && done < piece.size()) {
            const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
            // A write interrupted before it wrote anything is retried.
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
    }
    // Synced before the rename, so the new name never points at data that has not reached the
    // disk.
    ok = ok && ::fsync(fd) == 0;
    if (!ok) why = std::strerror(errno);
    ::close(fd);
#endif
    std::error_code ec;
    // renameOver fills why when it fails.
    if (!ok || !renameOver(tmp, target, why)) {
        fs::remove(tmp, ec);
        return false;
    }
    syncFolder(target.parent_path());
    return true;
}

// What load reads back: the header fields plus the assets by value, indexed by key and by
// timestamp text.
struct BatchJournal::Loaded {
    uint8_t seed[16] = {};
    std::string sessionId;
    uint64_t generation = 1;
    bool done = false;
    std::deque<JournalAsset> assets;
    std::unordered_map<std::string, size_t> byKey, byTimestamp;
};

// The file name is a hash of xid and the canonical folder, with a NUL between them so the pair is
// unambiguous. The same device and folder always reopen the same file.
fs::path BatchJournal::fileFor(const fs::path& dir, const std::string& xid,
                               const std::string& folder) {
    std::string id = xid;
    id.push_back('\0');
    id += folder;
    return dir / (hex64(fnv1a64(id)) + ".jsonl");
}

// weakly_canonical resolves the parts that exist and keeps the rest. If it fails, the lexically
// normalized absolute path is used instead. Trailing separators are dropped but a lone "/" is
// kept, so "/a/b/" and "/a/b" share one journal.
std::string BatchJournal::canonicalFolder(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) p = fs::absolute(folder, ec).lexically_normal();
    std::string s = pathToUtf8(p);
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

// Reads and checks the snapshot, then replays the log on top of it. Any fault in the snapshot, or
// anywhere in the log except its last line, gives nullopt with why set; nothing is partly used.
std::optional<BatchJournal::Loaded> BatchJournal::load(const fs::path& snapshot,
                                                       const fs::path& log, const std::string& xid,
                                                       const std::string& folder,
                                                       const JournalLimits& limits,
                                                       std::string& why) {
    Loaded out;
    try {
        std::string readWhy;
        auto snap = readBounded(snapshot, limits.maxFileBytes, readWhy);
        // A missing snapshot is a failure here; open only calls load after it has seen the
        // snapshot exists.
        if (!snap) throw Bad("it is missing");
        // A non-empty readWhy means the file exists but cannot be used.
        if (!readWhy.empty()) throw Bad(readWhy);
        bool torn = false;
        // Both files start with this header. One written for another xid or folder is refused,
        // even if its file name hashes to the same value.
        auto readHeader = [&](const Json& rec) {
            const Json& h = need(rec, "journal");
            if (integer(h, "version", 0, INT64_MAX) != kJournalVersion)
                throw Bad("its version is not " + std::to_string(kJournalVersion));
            if (text(h, "xid", 4096) != xid) throw Bad("it belongs to another device");
            if (text(h, "folder", limits.maxPathBytes) != folder)
                throw Bad("it belongs to another folder");
            return h;
        };
        // Parses one asset and enters it. The key must be its first file's path, each kind may
        // appear only once, and the timestamp must be exactly what deriveId gives for the seed,
        // key and files. The same key again replaces the earlier record in place and moves its
        // timestamp index; a timestamp already held by another key is refused.
        auto applyAsset = [&](const Json& a) {
            JournalAsset asset;
            asset.key = text(a, "key", limits.maxPathBytes);
            asset.timestamp = text(a, "timestamp", 64);
            if (!isUuidText(asset.timestamp)) throw Bad("a timestamp is not a UUID");
            const Json& files = need(a, "files");
            if (!files.is_array() || files.empty() || files.size() > limits.maxFilesPerAsset)
                throw Bad("an asset's files are bad");
            std::vector<JournalFileIn> in;
            for (const auto& fj : files) {
                JournalFile f = parseFile(fj, limits);
                for (const auto& other : asset.files)
                    if (other.kind == f.kind) throw Bad("an asset holds one kind twice");
                in.push_back({f.path, f.kind, f.identity});
                asset.files.push_back(std::move(f));
            }
            if (asset.files.front().path != asset.key) throw Bad("an asset's key is not its file");
            // The seed names every asset: a record that does not follow from it is not ours.
            if (deriveTimestamp(out.seed, asset.key, in) != asset.timestamp)
                throw Bad("a timestamp does not follow from the journal's seed");
            if (auto t = out.byTimestamp.find(asset.timestamp);
                t != out.byTimestamp.end() && out.assets[t->second].key != asset.key)
                throw Bad("two assets share a timestamp");
            if (auto k = out.byKey.find(asset.key); k != out.byKey.end()) {
                out.byTimestamp.erase(out.assets[k->second].timestamp);
                out.byTimestamp[asset.timestamp] = k->second;
                out.assets[k->second] = std::move(asset);
                return;
            }
            // Only new keys count toward maxAssets.
            if (out.assets.size() >= limits.maxAssets) throw Bad("it holds too many assets");
            out.byKey[asset.key] = out.assets.size();
            out.byTimestamp[asset.timestamp] = out.assets.size();
            out.assets.push_back(std::move(asset));
        };

        bool ended = false;
        const size_t lines =
            forEachLine(*snap, limits, false, torn, [&](const Json& rec, size_t i) {
                if (i == 0) {
                    const Json& h = readHeader(rec);
                    if (!unhex(text(h, "seed", 64), out.seed, 16)) throw Bad("its seed is bad");
                    out.sessionId = text(h, "sessionId", 512);
                    out.generation = static_cast<uint64_t>(integer(h, "generation", 1, INT64_MAX));
                    const Json& done = need(h, "done");
                    if (!done.is_boolean()) throw Bad("\"done\" is not a flag");
                    out.done = done.get<bool>();
                    return;
                }
                // Nothing may follow the end line.
                if (ended) throw Bad("lines follow its end");
                if (rec.contains("asset")) {
                    applyAsset(rec["asset"]);
                } else if (rec.contains("end")) {
                    // The end line counts the assets. At index i there are i-1 asset lines between
                    // header and end: header, 3 assets, and the end at i=4 must hold 3.
                    if (integer(rec, "end", 0, INT64_MAX) != static_cast<int64_t>(i - 1))
                        throw Bad("it lost lines");
                    ended = true;
                } else {
                    throw Bad("line " + std::to_string(i + 1) + " is not an asset");
                }
            });
        if (lines == 0) throw Bad("it is empty");
        // Without its end line the snapshot is incomplete. A snapshot never has a torn tail
        // allowed, since it is always replaced whole.
        if (!ended) throw Bad("it was cut short");
        // The snapshot text is released before the log is read, so the two are never held at once.
        snap.reset();

        // Records appended since the snapshot; a log of an earlier generation was folded in.
        std::string logWhy;
        auto logText = readBounded(log, limits.maxFileBytes, logWhy);
        // A missing log is fine; one that exists but cannot be read fails the whole load.
        if (logText && !logWhy.empty()) throw Bad("its log: " + logWhy);
        if (logText) {
            // current means the log belongs to the snapshot's generation. An older log's records
            // are already in the snapshot and are skipped, and a newer log is refused.
            bool current = false;
            forEachLine(*logText, limits, true, torn, [&](const Json& rec, size_t i) {
                if (i == 0) {
                    const Json& lh = readHeader(rec);
                    const auto gen = static_cast<uint64_t>(integer(lh, "generation", 1, INT64_MAX));
                    if (gen > out.generation) throw Bad("its log is newer than its snapshot");
                    current = gen == out.generation;
                    return;
                }
                if (!current) return;
                if (rec.contains("asset")) {
                    applyAsset(rec["asset"]);
                } else if (rec.contains("file")) {
                    const Json& f = rec["file"];
                    const std::string ts = text(f, "timestamp", 64);
                    const auto kind = kindOfCode(integer(f, "kind", 0, 3));
                    auto it = out.byTimestamp.find(ts);
                    if (it == out.byTimestamp.end() || !kind)
                        throw Bad("a file record names no asset of the journal");
                    JournalFile* file = nullptr;
                    for (auto& x : out.assets[it->second].files)
                        if (x.kind == *kind) file = &x;
                    if (!file) throw Bad("a file record names no file of its asset");
                    const auto state = stateOfText(text(f, "state", 16));
                    if (!state) throw Bad("a file state is unknown");
                    file->state = *state;
                    // Bounded by the file's recorded size, like the snapshot's own fields.
                    file->held = integer(f, "held", 0, file->identity.size);
                    file->sent = integer(f, "sent", 0, file->identity.size);
                } else {
                    throw Bad("a log line is neither an asset nor a file");
                }
            });
            // Only the log pass allows a torn tail: its cut-off last record is dropped and logged,
            // and the rest is kept.
            if (torn)
                logPrint(
                    "批次记录的最后一行不完整, 已忽略 (the journal's last line was cut short by a "
                    "crash and is left out): " +
                    printable(pathToUtf8(log)));
        }
    } catch (const Bad& e) {
        why = e.what();
        return std::nullopt;
    }
    return out;
}

namespace {

// Closed journals are kept beside the receipts for a while, not for ever: the newest `keep` of
// this folder stay, older ones go (with a log set aside beside one, if any).
void pruneClosed(const fs::path& dir, size_t keep) {
    std::vector<std::pair<uint64_t, fs::path>> closed;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = pathToUtf8(it->path().filename());
        // <16 hex>.done-<millis>.jsonl
        constexpr std::string_view mark = ".done-", ext = ".jsonl";
        // The name must be 16 characters, then ".done-", then digits, then ".jsonl".
        if (name.size() <= 16 + mark.size() + ext.size() || name.compare(16, mark.size(), mark) ||
            !name.ends_with(ext))
            continue;
        const std::string_view digits(name.data() + 16 + mark.size(),
                                      name.size() - 16 - mark.size() - ext.size());
        uint64_t millis = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
        // The digits must parse in full and fit in a uint64.
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        closed.emplace_back(millis, it->path());
    }
    if (closed.size() <= keep) return;
    // Sorted newest first by millis, then by path for a fixed order. Everything from index keep
    // onward is removed, together with its .log.
    std::sort(closed.begin(), closed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    for (size_t i = keep; i < closed.size(); ++i) {
        fs::path log = closed[i].second;
        // "x.done-123.jsonl" becomes "x.done-123.log".
        log.replace_extension(".log");
        fs::remove(closed[i].second, ec);
        fs::remove(log, ec);
    }
}

}  // namespace

// Stores path bytes in blocks that never move, so the returned views stay valid as long as the
// pool lives. Empty text gives an empty view and uses no storage.
std::string_view BatchJournal::PathPool::add(std::string_view s) {
    constexpr size_t kBlock = 64 * 1024;
    if (s.empty()) return {};
    // Longer than 16 KiB.
    if (s.size() > kBlock / 4) {
        // Rare and long: a block of its own, so the shared blocks stay dense.
        blocks_.push_back(std::make_unique<char[]>(s.size()));
        std::memcpy(blocks_.back().get(), s.data(), s.size());
        return {blocks_.back().get(), s.size()};
    }
    // A piece that does not fit starts a new block, and the rest of the old block stays unused.
    if (!cur_ || used_ + s.size() > kBlock) {
        blocks_.push_back(std::make_unique<char[]>(kBlock));
        cur_ = blocks_.back().get();
        used_ = 0;
    }
    char* p = cur_ + used_;
    std::memcpy(p, s.data(), s.size());
    used_ += s.size();
    return {p, s.size()};
}

// Opens or creates the journal for xid and folder. An existing journal is set aside when a fresh
// start is asked for, when it fails to load, or when it is already done; otherwise its records are
// packed into live_, copied to mirror_, and resumed_ is set. In every case a new snapshot and an
// empty log are written before the journal is returned, and nullptr is returned if that write
// fails.
std::shared_ptr<BatchJournal> BatchJournal::open(const fs::path& dir, const std::string& xid,
                                                 const fs::path& folder,
                                                 const std::string& sessionId, Start start,
                                                 const JournalLimits& limits) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Old closed journals are pruned on every open.
    pruneClosed(dir, limits.keepClosed);
    const std::string canon = canonicalFolder(folder);
    std::shared_ptr<BatchJournal> j(new BatchJournal);
    j->limits_ = limits;
    j->xid_ = xid;
    j->folder_ = canon;
    j->snapshot_ = fileFor(dir, xid, canon);
    j->log_ = j->snapshot_;
    j->log_.replace_extension(".log");
    const std::string where = printable(pathToUtf8(j->snapshot_));

    // Looks at the entry itself, so a link in its place counts as existing.
    const bool exists = fs::exists(fs::symlink_status(j->snapshot_, ec));
    if (exists && start == Start::fresh) {
        logPrint(
            "批次记录按要求重新开始 (a fresh start was asked for; the earlier journal is kept "
            "aside): " +
            where);
        setAside(j->snapshot_, j->log_, "old");
    } else if (exists) {
        std::string why;
        auto loaded = load(j->snapshot_, j->log_, xid, canon, limits, why);
        if (!loaded) {
            logPrint(
                "批次记录无法使用, 已移开 (the batch journal cannot be trusted and was set aside; "
                "the batch starts afresh): " +
                where + ": " + printable(why));
            setAside(j->snapshot_, j->log_, "bad");
        } else if (loaded->done) {
            // A completed batch whose closing was cut short: never resumed.
            setAside(j->snapshot_, j->log_, "done-" + std::to_string(nowMillis()));
        } else {
            std::memcpy(j->seed_, loaded->seed, 16);
            j->sessionId_ = loaded->sessionId;
            j->generation_ = loaded->generation;
            for (const auto& a : loaded->assets) {
                PackedAsset packed;
                // Turns the timestamp text back into 16 bytes. The five hex groups start at 0, 9,
                // 14, 19 and 24, after the dashes, and load has already checked their form.
                unhex(std::string_view(a.timestamp).substr(0, 8), packed.timestamp.b, 4);
                unhex(std::string_view(a.timestamp).substr(9, 4), packed.timestamp.b + 4, 2);
                unhex(std::string_view(a.timestamp).substr(14, 4), packed.timestamp.b + 6, 2);
                unhex(std::string_view(a.timestamp).substr(19, 4), packed.timestamp.b + 8, 2);
                unhex(std::string_view(a.timestamp).substr(24, 12), packed.timestamp.b + 10, 6);
                // Each asset's files are appended in one contiguous run; first and count locate
                // that run in live_.files.
                packed.first = static_cast<uint32_t>(j->live_.files.size());
                packed.count = static_cast<uint32_t>(a.files.size());
                const auto index = static_cast<uint32_t>(j->live_.assets.size());
                for (const auto& f : a.files) {
                    PackedFile pf;
                    pf.path = j->paths_.add(f.path);
                    pf.identity = f.identity;
                    pf.held = f.held;
                    pf.sent = f.sent;
                    pf.asset = index;
                    pf.kind = f.kind;
                    pf.state = f.state;
                    j->live_.files.push_back(pf);
                }
                j->live_.assets.push_back(packed);
                // The key index uses the pool view of the asset's first file, which is its key.
                j->byKey_[j->live_.files[packed.first].path] = index;
                j->byTimestamp_[packed.timestamp] = index;
            }
            // The writer side starts from the same records as the loop side.
            j->mirror_ = j->live_;
            j->resumed_ = true;
        }
    }
    if (!j->resumed_) {
        // A new seed from random_device, 4 bytes per call, low byte first.
        std::random_device source;
        for (int i = 0; i < 16; i += 4) {
            const uint32_t v = source();
            for (int k = 0; k < 4; ++k) j->seed_[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        j->sessionId_ = sessionId;
        // Starts at 0 because writeSnapshotAndLog raises it to 1 before writing. A resumed journal
        // goes one past its loaded generation, so the old log is never replayed again.
        j->generation_ = 0;
    }
    // A fresh snapshot and an empty log: the seed is on the disk before anything is sent, and a
    // torn tail of the last run's log is gone before anything is appended after it.
    std::lock_guard io(j->ioMutex_);
    if (!j->writeSnapshotAndLog(false)) return nullptr;
    return j;
}

BatchJournal::~BatchJournal() {
#ifdef _WIN32
    if (logHandle_) CloseHandle(logHandle_);
#else
    if (logFd_ >= 0) ::close(logFd_);
#endif
}

// Set under ioMutex_, the lock every write path holds, so the hook never changes in the middle of
// a write.
void BatchJournal::setWriteHook(std::function<void()> hook) {
    std::lock_guard io(ioMutex_);
    writeHook_ = std::move(hook);
}

// Called just before each snapshot or log write.
void BatchJournal::beforeWrite() {
    if (writeHook_) writeHook_();
}

// done true marks a journal that open sets aside instead of resuming.
std::string BatchJournal::headerLine(bool done) const {
    return journalLine(Json{{"journal", Json{{"version", kJournalVersion},
                                             {"generation", generation_},
                                             {"xid", xid_},
                                             {"folder", folder_},
                                             {"seed", hex(seed_, 16)},
                                             {"sessionId", sessionId_},
                                             {"done", done}}}});
}

namespace {

// Shared by both line kinds. With path and identity it writes a file entry inside an asset;
// without them it writes the fields of a file record, which continue after the timestamp.
void appendFileFields(std::string& body, const std::string_view* path, OrvelAssetType kind,
                      const FileIdentity* identity, JournalFileState state, int64_t held,
                      int64_t sent) {
    if (path) {
        body += "{\"path\":";
        appendJsonText(body, *path);
        body += ",\"kind\":";
    } else {
        // No path: these fields follow the timestamp, so they start with a comma.
        body += ",\"kind\":";
    }
    appendNumber(body, assetTypeCode(kind));
    if (identity) {
        body += ",\"size\":";
        appendNumber(body, identity->size);
        body += ",\"modified\":";
        appendNumber(body, identity->modified);
        body += ",\"volume\":";
        appendNumber(body, identity->volume);
        body += ",\"index\":";
        appendNumber(body, identity->index);
    }
    body += ",\"state\":\"";
    body += journalFileStateText(state);
    body += "\",\"held\":";
    appendNumber(body, held);
    body += ",\"sent\":";
    appendNumber(body, sent);
    body += "}";
}

}  // namespace

// {"asset":{"key":..,"timestamp":..,"files":[{"path":..,"kind":..,"size":..,...},...]}}
void BatchJournal::appendAssetLine(std::string& out, std::string& body, const Records& r,
                                   uint32_t asset) {
    const PackedAsset& a = r.assets[asset];
    body.clear();
    body += "{\"asset\":{\"key\":";
    // The key is written as the first file's path, which is what load demands.
    appendJsonText(body, r.files[a.first].path);
    body += ",\"timestamp\":\"";
    body += uuidText(a.timestamp.b);
    body += "\",\"files\":[";
    for (uint32_t i = 0; i < a.count; ++i) {
        const PackedFile& f = r.files[a.first + i];
        if (i) body.push_back(',');
        appendFileFields(body, &f.path, f.kind, &f.identity, f.state, f.held, f.sent);
    }
    body += "]}}";
    appendLine(out, body);
}

// {"file":{"timestamp":..,"kind":..,"state":..,"held":..,"sent":..}}
void BatchJournal::appendFileLine(std::string& out, std::string& body, const Records& r,
                                  uint32_t file) {
    const PackedFile& f = r.files[file];
    body.clear();
    body += "{\"file\":{\"timestamp\":\"";
    // A file record names its asset by timestamp and the file by kind, the same way load finds it.
    body += uuidText(r.assets[f.asset].timestamp.b);
    body += "\"";
    appendFileFields(body, nullptr, f.kind, nullptr, f.state, f.held, f.sent);
    body += "}";
    appendLine(out, body);
}

// Under ioMutex_: formatted from the writer's own records, piece by piece.
bool BatchJournal::writeSnapshot(const fs::path& target, bool done, uint64_t& bytes,
                                 std::string& why) {
    // Whole asset lines are added until a piece reaches about 256 KiB, so memory stays bounded for
    // a large batch.
    constexpr size_t kPiece = 256 * 1024;
    size_t next = 0;
    bool ended = false;
    std::string body;
    bytes = 0;
    auto produce = [&](std::string& piece) {
        piece.clear();
        if (ended) return false;
        // The header goes only into the first piece.
        if (next == 0 && bytes == 0) piece = headerLine(done);
        while (piece.size() < kPiece && next < mirror_.assets.size())
            appendAssetLine(piece, body, mirror_, static_cast<uint32_t>(next++));
        // The end line goes into the same piece as the last asset. With no assets, the first piece
        // holds just the header and the end.
        if (next == mirror_.assets.size()) {
            body = "{\"end\":";
            appendNumber(body, mirror_.assets.size());
            body += "}";
            appendLine(piece, body);
            ended = true;
        }
        // bytes totals everything produced; it becomes snapshotBytes_ for the compaction rule.
        bytes += piece.size();
        return true;
    };
    beforeWrite();
    return replaceFileAtomically(target, produce, why);
}

// Under ioMutex_, with every change taken: all of it goes into the new snapshot.
bool BatchJournal::writeSnapshotAndLog(bool done) {
    // A new generation: the log written below carries it, so load skips any older log. Dirty marks
    // are cleared because all of mirror_ goes into this snapshot.
    ++generation_;
    for (uint32_t a : dirtyAssets_) assetDirty_[a] = false;
    dirtyAssets_.clear();
    for (uint32_t f : dirtyFiles_) fileDirty_[f] = false;
    dirtyFiles_.clear();

    const auto started = std::chrono::steady_clock::now();
    std::string why;
    uint64_t snapBytes = 0;
    const std::string header = headerLine(done);
    bool ok = writeSnapshot(snapshot_, done, snapBytes, why);
    // The log is replaced by one holding only the header, then reopened for appending.
    ok = ok && replaceFileAtomically(log_, header, why);
#ifdef _WIN32
    if (logHandle_) CloseHandle(logHandle_);
    logHandle_ = nullptr;
    if (ok) {
        HANDLE h = CreateFileW(log_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ok = h != INVALID_HANDLE_VALUE;
        if (ok)
            logHandle_ = h;
        else
            why = std::system_category().message(static_cast<int>(GetLastError()));
    }
#else
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = -1;
    if (ok) {
        // With O_APPEND, every write lands at the end of the log.
        logFd_ = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        ok = logFd_ >= 0;
        if (!ok) why = std::strerror(errno);
    }
#endif
    writeNanos_ += (std::chrono::steady_clock::now() - started).count();
    if (!ok) {
        logPrint(
            "批次记录无法写入 (the batch journal cannot be written; resuming this batch later may "
            "send some files again): " +
            printable(pathToUtf8(snapshot_)) + ": " + why);
        // The generation goes back, so the next attempt writes the same number again.
        --generation_;
        needsSnapshot_ = true;  // what was pending is in no file: the next flush writes it all
        return false;
    }
    // Later compaction compares the log's growth with this snapshot's size.
    needsSnapshot_ = false;
    snapshotBytes_ = snapBytes;
    logBytes_ = header.size();
    writes_ += 2;
    return true;
}

// Writes data to the open log and waits until it reaches the disk. Returns false, and logs the
// reason, if the log is not open or any write or sync fails.
bool BatchJournal::appendDurably(const std::string& data) {
    beforeWrite();
    // Timed adds the elapsed time to writeNanos_ on every return path.
    struct Timed {
        std::atomic<int64_t>& total;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        ~Timed() { total += (std::chrono::steady_clock::now() - started).count(); }
    } timed{writeNanos_};
    std::string why;
    bool ok = true;
#ifdef _WIN32
    ok = logHandle_ != nullptr;
    size_t done = 0;
    while (ok && done < data.size()) {
        DWORD wrote = 0;
        ok = WriteFile(logHandle_, data.data() + done, static_cast<DWORD>(data.size() - done),
                       &wrote, nullptr) &&
             wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(logHandle_);
    if (!ok) why = std::system_category().message(static_cast<int>(GetLastError()));
#else
    ok = logFd_ >= 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(logFd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fdatasync(logFd_) == 0;
    if (!ok) why = logFd_ >= 0 ? std::strerror(errno) : "it is not open";
#endif
    if (!ok) {
        logPrint("批次记录无法写入 (the batch journal cannot be written): " +
                 printable(pathToUtf8(log_)) + ": " + why);
        return false;
    }
    ++writes_;
    return true;
}

// Copies a packed asset back into owned strings, so callers keep it after the lock is released.
JournalAsset BatchJournal::unpack(const Records& r, uint32_t asset) const {
    const PackedAsset& a = r.assets[asset];
    JournalAsset out;
    out.key = std::string(r.files[a.first].path);
    out.timestamp = uuidText(a.timestamp.b);
    for (uint32_t i = 0; i < a.count; ++i) {
        const PackedFile& f = r.files[a.first + i];
        out.files.push_back({std::string(f.path), f.kind, f.identity, f.state, f.held, f.sent});
    }
    return out;
}

size_t BatchJournal::assetCount() const {
    std::lock_guard lock(mutex_);
    return live_.assets.size();
}

// True only when the key is known and every one of its files is confirmed.
bool BatchJournal::assetOnDevice(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return false;
    const PackedAsset& a = live_.assets[it->second];
    for (uint32_t i = 0; i < a.count; ++i)
        if (live_.files[a.first + i].state != JournalFileState::confirmed) return false;
    return true;
}

std::optional<JournalAsset> BatchJournal::asset(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    return unpack(live_, it->second);
}

// Loop side, mutex_ held: O(1), a copy of a few words.
void BatchJournal::queueFile(uint32_t file) {
    PackedFile& f = live_.files[file];
    // A file already queued in this epoch has its slot overwritten, so a file changed many times
    // between flushes takes one entry. Each takeChanges moves epoch_ on, which makes older slots
    // stale.
    if (f.pendingEpoch == epoch_) {
        pending_[f.pendingSlot].file = f;  // the writer has not taken the earlier change yet
        return;
    }
    f.pendingEpoch = epoch_;
    f.pendingSlot = static_cast<uint32_t>(pending_.size());
    Change c;
    c.index = file;
    c.file = f;
    pending_.push_back(c);
}

// A whole-asset change is followed by each of its files, so the writer gets the asset and its file
// states together.
void BatchJournal::queueAsset(uint32_t asset) {
    Change c;
    c.whole = true;
    c.index = asset;
    c.asset = live_.assets[asset];
    pending_.push_back(c);
    for (uint32_t i = 0; i < c.asset.count; ++i) queueFile(c.asset.first + i);
}

// Returns the derived timestamp in every case. known and onDevice are set only when the journal
// already holds this key under the same id. Input that load would refuse is not recorded at all,
// so the caller still gets an id but no record.
AssetIds BatchJournal::assign(const std::string& key, const std::vector<JournalFileIn>& files) {
    AssetIds ids;
    Uuid id;
    deriveId(seed_, key, files, id.b);
    ids.timestamp = uuidText(id.b);
    // These checks run before mutex_ is taken: closed, no files, too many files.
    if (closed_ || files.empty() || files.size() > limits_.maxFilesPerAsset) return ids;
    // What the reader would refuse is not recorded: one such record would cost the whole journal.
    if (files.front().path != key) return ids;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& p = files[i].path;
        if (p.empty() || p.size() > limits_.maxPathBytes || !isStrictUtf8(p)) return ids;
        for (size_t k = 0; k < i; ++k)
            if (files[k].kind == files[i].kind) return ids;
    }
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    uint32_t index = 0;
    if (it != byKey_.end()) {
        index = it->second;
        PackedAsset& old = live_.assets[index];
        if (old.timestamp == id) {
            // The name follows from the files, so the same name means the same files.
            ids.known = true;
            ids.onDevice = true;
            for (uint32_t i = 0; i < old.count; ++i)
                if (live_.files[old.first + i].state != JournalFileState::confirmed)
                    ids.onDevice = false;
            return ids;
        }
        logPrint(
            "资源文件已改变, 使用新编号上传 (the asset's files changed since the last run; it "
            "goes under a new timestamp): " +
            printable(key) + " " + uuidText(old.timestamp.b) + " -> " + ids.timestamp);
        byTimestamp_.erase(old.timestamp);
        byKey_.erase(it);
        // A changed asset keeps its index. Its files reuse the old range when they fit, or else
        // take a new range at the end of live_.files; an old count of 2 and a new count of 3 moves
        // first to files.size().
        if (files.size() > old.count) old.first = static_cast<uint32_t>(live_.files.size());
    } else {
        // Past maxAssets, nothing new is recorded.
        if (live_.assets.size() >= limits_.maxAssets) return ids;
        index = static_cast<uint32_t>(live_.assets.size());
        live_.assets.push_back({});
        live_.assets.back().first = static_cast<uint32_t>(live_.files.size());
    }
    PackedAsset& a = live_.assets[index];
    a.timestamp = id;
    a.count = static_cast<uint32_t>(files.size());
    // files grows only when the range runs past its end.
    if (live_.files.size() < a.first + a.count) live_.files.resize(a.first + a.count);
    for (uint32_t i = 0; i < a.count; ++i) {
        PackedFile& f = live_.files[a.first + i];
        // The pending slot and epoch survive the reset, so queueFile still finds this file's
        // queued change.
        const uint32_t slot = f.pendingSlot, epoch = f.pendingEpoch;
        f = PackedFile{};
        f.pendingSlot = slot;
        f.pendingEpoch = epoch;
        f.path = paths_.add(files[i].path);
        f.identity = files[i].identity;
        f.asset = index;
        f.kind = files[i].kind;
    }
    byKey_[live_.files[a.first].path] = index;
    byTimestamp_[id] = index;
    queueAsset(index);
    return ids;
}

// Parses the timestamp text back into bytes and returns the file of that kind in its asset.
// Returns null when the journal is closed, the text is not a UUID, the asset is unknown, or it has
// no file of that kind.
BatchJournal::PackedFile* BatchJournal::find(const std::string& timestamp, OrvelAssetType kind) {
    if (closed_ || !isUuidText(timestamp)) return nullptr;
    Uuid id;
    const std::string_view t(timestamp);
    unhex(t.substr(0, 8), id.b, 4);
    unhex(t.substr(9, 4), id.b + 4, 2);
    unhex(t.substr(14, 4), id.b + 6, 2);
    unhex(t.substr(19, 4), id.b + 8, 2);
    unhex(t.substr(24, 12), id.b + 10, 6);
    auto it = byTimestamp_.find(id);
    if (it == byTimestamp_.end()) return nullptr;
    const PackedAsset& a = live_.assets[it->second];
    for (uint32_t i = 0; i < a.count; ++i)
        if (live_.files[a.first + i].kind == kind) return &live_.files[a.first + i];
    return nullptr;
}

void BatchJournal::fileResumed(const std::string& timestamp, OrvelAssetType kind,
                               int64_t breakPoint) {
    std::lock_guard lock(mutex_);
    if (PackedFile* f = find(timestamp, kind)) {
        // breakPoint is clamped to [0, size] and can only raise held and sent. With size 1000,
        // held 400 and breakPoint 250, held stays 400.
        const int64_t at = std::clamp<int64_t>(breakPoint, 0, f->identity.size);
        f->held = std::max(f->held, at);
        f->sent = std::max(f->sent, at);
        if (f->state == JournalFileState::notStarted) f->state = JournalFileState::partial;
        queueFile(static_cast<uint32_t>(f - live_.files.data()));
    }
}

void BatchJournal::fileProgress(const std::string& timestamp, OrvelAssetType kind, int64_t offset) {
    std::lock_guard lock(mutex_);
    if (PackedFile* f = find(timestamp, kind)) {
        // Only sent moves here; held is left to fileResumed and fileConfirmed.
        f->sent = std::max(f->sent, std::clamp<int64_t>(offset, 0, f->identity.size));
        if (f->state == JournalFileState::notStarted) f->state = JournalFileState::partial;
        queueFile(static_cast<uint32_t>(f - live_.files.data()));
    }
}

void BatchJournal::fileConfirmed(const std::string& timestamp, OrvelAssetType kind) {
    std::lock_guard lock(mutex_);
    if (PackedFile* f = find(timestamp, kind)) {
        f->state = JournalFileState::confirmed;
        // A confirmed file has both counters at its full size.
        f->held = f->sent = f->identity.size;
        queueFile(static_cast<uint32_t>(f - live_.files.data()));
    }
}

// Under ioMutex_: the loop's changes come over in one swap and are applied to the writer's own
// records, marking what the next append carries.
void BatchJournal::takeChanges() {
    {
        std::lock_guard lock(mutex_);
        // The swap keeps the loop's hold on mutex_ short; spare_ was left empty by the previous
        // take.
        spare_.swap(pending_);
        // Skips 0 when the counter wraps, so epoch_ is never 0 after a take.
        if (++epoch_ == 0) epoch_ = 1;
    }
    for (const Change& c : spare_) {
        if (c.whole) {
            // Changes are applied in queue order, so the later value for an index wins.
            if (mirror_.assets.size() <= c.index) mirror_.assets.resize(c.index + 1);
            mirror_.assets[c.index] = c.asset;
            if (assetDirty_.size() <= c.index) assetDirty_.resize(c.index + 1);
            // The dirty flags make each index appear only once in the dirty lists.
            if (!assetDirty_[c.index]) {
                assetDirty_[c.index] = true;
                dirtyAssets_.push_back(c.index);
            }
        } else {
            if (mirror_.files.size() <= c.index) mirror_.files.resize(c.index + 1);
            mirror_.files[c.index] = c.file;
            if (fileDirty_.size() <= c.index) fileDirty_.resize(c.index + 1);
            if (!fileDirty_[c.index]) {
                fileDirty_[c.index] = true;
                dirtyFiles_.push_back(c.index);
            }
        }
    }
    spare_.clear();
    // Keeps assetDirty_ indexable for every asset, since flush reads it through a file's asset.
    if (assetDirty_.size() < mirror_.assets.size()) assetDirty_.resize(mirror_.assets.size());
}

// Writes out every change since the last flush, and returns true without writing once the journal
// is closed. After an earlier failure it writes a full snapshot; otherwise dirty assets get full
// lines and other dirty files lines of their own, appended to the log. If the log would grow past
// the larger of compactLogBytes and compactFactor times the snapshot size, both files are
// rewritten instead: with a 1 MB snapshot, factor 4 and a 1 MB floor, appends go on until the log
// would pass 4 MB.
bool BatchJournal::flush() {
    std::lock_guard io(ioMutex_);
    if (closed_) return true;
    takeChanges();
    if (needsSnapshot_) return writeSnapshotAndLog(false);
    if (dirtyAssets_.empty() && dirtyFiles_.empty()) return true;
    std::string data, body;
    for (uint32_t a : dirtyAssets_) appendAssetLine(data, body, mirror_, a);
    for (uint32_t f : dirtyFiles_) {
        // A file whose asset's whole record goes anyway needs no line of its own.
        if (!assetDirty_[mirror_.files[f].asset]) appendFileLine(data, body, mirror_, f);
    }
    // Folded into a new snapshot once the log outgrows it by a factor: each record is rewritten
    // a bounded number of times on average, however large the batch.
    if (logBytes_ + data.size() >
        std::max(limits_.compactLogBytes, limits_.compactFactor * snapshotBytes_)) {
        return writeSnapshotAndLog(false);
    }
    // Cleared before the append. If the append fails, needsSnapshot_ makes the next flush write
    // all of mirror_.
    for (uint32_t a : dirtyAssets_) assetDirty_[a] = false;
    dirtyAssets_.clear();
    for (uint32_t f : dirtyFiles_) fileDirty_[f] = false;
    dirtyFiles_.clear();
    if (!appendDurably(data)) {
        // The log may now end in a torn line; the next flush starts a new snapshot instead.
        needsSnapshot_ = true;
        return false;
    }
    logBytes_ += data.size();
    return true;
}

// Takes the last changes and writes a snapshot marked done. The log is then deleted and the
// snapshot renamed to name.done-millis.jsonl, where pruneClosed later finds it. Later flush and
// close calls do nothing.
bool BatchJournal::close() {
    std::lock_guard io(ioMutex_);
    if (closed_) return true;
    takeChanges();
    // closed_ is set even if the write below fails, so assign and the file* calls stop recording
    // from here on.
    closed_ = true;
    // Marked done first: a crash before the rename leaves a journal no run resumes.
    std::string why;
    uint64_t bytes = 0;
    if (!writeSnapshot(snapshot_, true, bytes, why)) {
        logPrint("批次记录无法关闭 (the batch journal cannot be closed): " +
                 printable(pathToUtf8(snapshot_)) + ": " + why);
        return false;
    }
    ++writes_;
#ifdef _WIN32
    if (logHandle_) CloseHandle(logHandle_);
    logHandle_ = nullptr;
#else
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = -1;
#endif
    std::error_code ec;
    fs::remove(log_, ec);
    fs::path done = snapshot_;
    done.replace_extension(".done-" + std::to_string(nowMillis()) + ".jsonl");
    // If the rename fails, the done snapshot stays under the old name, and open sets it aside.
    renameOver(snapshot_, done, why);
    syncFolder(snapshot_.parent_path());
    snapshot_ = done;
    return true;
}

bool BatchJournal::closed() const {
    return closed_;
}

uint64_t BatchJournal::writes() const {
    return writes_.load();
}

}  // namespace orvel
