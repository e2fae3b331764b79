// The batch journal: what an earlier run of the same batch folder to the same device drew and
// reached, so a later run announces every asset under the name the device already keeps it by and
// the device's breakPoint answers skip what it holds. Lives in the user's state folder, never in
// the batch. Everything read back from it is treated as hostile.
//
// A device keeps an asset's files by the asset's timestamp (the file name it is stored under), so
// that is what must come back. A timestamp is not drawn per asset but derived, with a keyed hash,
// from a random seed drawn once per journal and from the asset's files and their measured
// identities. The seed reaches the disk before anything is sent, so an asset's name survives a
// crash at any moment without a write per asset; a file that changed yields another name by
// itself. The per-asset records (timestamp, identities, states) are kept for the count of what is
// already on the device and for the line that names a changed file; they are written in
// coalesced batches.
//
// On disk: <dir>/<hash of xid and folder>.jsonl, a snapshot replaced atomically, and beside it
// <hash>.log, records appended since that snapshot. Every line carries a checksum; a torn last
// line of the log is dropped, anything else that does not check out sets the whole journal aside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/async.h"
#include "core/base/global.h"
#include "core/connection/upload_item.h"

namespace orvel {

enum class JournalFileState { notStarted, partial, confirmed };
const char* journalFileStateText(JournalFileState s);

// One file of an asset as the producer measured it.
struct JournalFileIn {
    std::string path;  // below the batch folder, '/'-separated: "images/a.jpg"
    OrvelAssetType kind = OrvelAssetType::image;
    FileIdentity identity;
};

struct JournalFile {
    std::string path;
    OrvelAssetType kind = OrvelAssetType::image;
    FileIdentity identity;
    JournalFileState state = JournalFileState::notStarted;
    int64_t held =
        0;  // furthest offset the device acknowledged (its breakPoint; all when confirmed)
    int64_t sent = 0;  // furthest offset sent
};

struct JournalAsset {
    std::string key;  // path of its first file: the video, or the picture
    std::string timestamp;
    std::vector<JournalFile> files;
};

struct AssetIds {
    std::string timestamp;
    bool known = false;     // an earlier run announced this asset with these very files
    bool onDevice = false;  // ... and the device confirmed every one of them
};

struct JournalLimits {
    uint64_t maxFileBytes = 256ull << 20;  // of the snapshot, and of the log
    size_t maxLineBytes = 64 * 1024;
    size_t maxAssets = 2'000'000;
    size_t maxFilesPerAsset = 8;
    size_t maxPathBytes = 4096;
    uint64_t compactLogBytes = 256 * 1024;  // the log is folded into the snapshot beyond this
    uint64_t compactFactor = 2;             // ... and beyond this many times the snapshot's size
    size_t keepClosed = 16;  // closed journals kept per folder; older ones go at open
};

class BatchJournal {
  public:
    enum class Start { resume, fresh };

    // The snapshot's path for this device and batch folder (already canonical).
    static std::filesystem::path fileFor(const std::filesystem::path& dir, const std::string& xid,
                                         const std::string& folder);
    // The folder as the journal names it: absolute, links resolved, so "b/../batch" and
    // "./batch" are one batch.
    static std::string canonicalFolder(const std::filesystem::path& folder);

    // Takes over the journal of this device and batch folder in `dir` (created when missing), or
    // starts a new one when there is none, when it cannot be trusted (set aside, with a log line),
    // when it is closed, or when `start` is fresh. The new journal, its seed and `sessionId` are
    // on disk when this returns. Blocking. nullptr when nothing can be written there: the upload
    // goes on without a journal (a log line says why).
    static std::shared_ptr<BatchJournal> open(const std::filesystem::path& dir,
                                              const std::string& xid,
                                              const std::filesystem::path& folder,
                                              const std::string& sessionId, Start start,
                                              const JournalLimits& limits = {});
    ~BatchJournal();
    BatchJournal(const BatchJournal&) = delete;
    BatchJournal& operator=(const BatchJournal&) = delete;

    const std::filesystem::path& path() const { return snapshot_; }
    bool resumed() const { return resumed_; }
    // The session id of the run that started the journal.
    const std::string& sessionId() const { return sessionId_; }
    size_t assetCount() const;
    // The journal holds this asset with every file confirmed (files not measured again).
    bool assetOnDevice(const std::string& key) const;
    std::optional<JournalAsset> asset(const std::string& key) const;

    // The producer's question: the timestamp to announce this asset under. The same files with
    // the same identities give the name an earlier run used; a file that changed gives a new one
    // (and a log line naming it). Records the asset.
    AssetIds assign(const std::string& key, const std::vector<JournalFileIn>& files);

    // What the engine reported, by the file's device name (timestamp) and kind. O(1).
    void fileResumed(const std::string& timestamp, OrvelAssetType kind, int64_t breakPoint);
    void fileProgress(const std::string& timestamp, OrvelAssetType kind, int64_t offset);
    void fileConfirmed(const std::string& timestamp, OrvelAssetType kind);

    // Writes what changed since the last flush and makes it durable. Blocking; any thread, one
    // at a time with the mutators above. False when the write failed (a log line says why).
    bool flush();
    // The batch is complete: the journal is kept beside the others, marked done, and no later run
    // resumes it. Blocking.
    bool close();
    bool closed() const;
    // Durable writes so far (appends and snapshots), and the time they took: for the benchmark.
    uint64_t writes() const;
    std::chrono::nanoseconds writeTime() const {
        return std::chrono::nanoseconds(writeNanos_.load());
    }

    // For tests: runs on the writing thread just before each durable write.
    void setWriteHook(std::function<void()> hook);

  private:
    BatchJournal() = default;
    struct Loaded;
    struct Uuid {
        uint8_t b[16] = {};
        bool operator==(const Uuid&) const = default;
    };
    struct UuidHash {
        size_t operator()(const Uuid& u) const {
            size_t h;
            std::memcpy(&h, u.b, sizeof h);  // keyed-hash output: already uniform
            return h;
        }
    };
    // Paths are kept once, in blocks that never move: views into them stay valid for the
    // journal's life, so the writing thread reads them without a lock.
    class PathPool {
      public:
        std::string_view add(std::string_view s);

      private:
        std::vector<std::unique_ptr<char[]>> blocks_;
        char* cur_ = nullptr;
        size_t used_ = 0;
    };
    struct PackedFile {
        std::string_view path;
        FileIdentity identity;
        int64_t held = 0, sent = 0;
        uint32_t asset = 0;
        OrvelAssetType kind = OrvelAssetType::image;
        JournalFileState state = JournalFileState::notStarted;
        // Where this file's latest change waits for the writer (valid in `epoch` only).
        uint32_t pendingSlot = 0, pendingEpoch = 0;
    };
    struct PackedAsset {
        Uuid timestamp;
        uint32_t first = 0;  // its files: files[first, first + count)
        uint32_t count = 0;
    };
    struct Records {
        std::vector<PackedAsset> assets;
        std::vector<PackedFile> files;
    };
    // One change for the writer: an asset's record (its files follow as file changes) or a
    // file's state.
    struct Change {
        bool whole = false;
        uint32_t index = 0;  // of the asset (whole) or of the file
        PackedAsset asset;
        PackedFile file;
    };

    static std::optional<Loaded> load(const std::filesystem::path& snapshot,
                                      const std::filesystem::path& log, const std::string& xid,
                                      const std::string& folder, const JournalLimits& limits,
                                      std::string& why);
    PackedFile* find(const std::string& timestamp, OrvelAssetType kind);
    void queueFile(uint32_t file);
    void queueAsset(uint32_t asset);
    JournalAsset unpack(const Records& r, uint32_t asset) const;
    void takeChanges();
    std::string headerLine(bool done) const;
    static void appendAssetLine(std::string& out, std::string& body, const Records& r,
                                uint32_t asset);
    static void appendFileLine(std::string& out, std::string& body, const Records& r,
                               uint32_t file);
    bool writeSnapshot(const std::filesystem::path& target, bool done, uint64_t& bytes,
                       std::string& why);
    bool writeSnapshotAndLog(bool done);
    bool appendDurably(const std::string& text);
    void beforeWrite();

    // The loop's side: records and their index, and the changes the writer has yet to take.
    // Held only for O(1) work (and for the swap of `pending_`): the loop never waits on the disk.
    mutable std::mutex mutex_;
    Records live_;
    PathPool paths_;
    std::unordered_map<std::string_view, uint32_t> byKey_;  // key: the first file's path
    std::unordered_map<Uuid, uint32_t, UuidHash> byTimestamp_;
    std::vector<Change> pending_;
    uint32_t epoch_ = 1;
    std::atomic<bool> closed_{false};

    // The writer's side, under ioMutex_ (held across a flush: writes stay in order): its own
    // copy of the records, so snapshots are formatted with no lock the loop needs.
    mutable std::mutex ioMutex_;
    Records mirror_;
    std::vector<Change> spare_;
    std::vector<uint32_t> dirtyAssets_, dirtyFiles_;
    std::vector<bool> assetDirty_, fileDirty_;
    std::function<void()> writeHook_;
    uint64_t generation_ = 1;
    uint64_t logBytes_ = 0;
    uint64_t snapshotBytes_ = 0;
    bool needsSnapshot_ = false;

    // Set at open, then only read (the snapshot's path changes at close, on the writer).
    std::filesystem::path snapshot_, log_;
    JournalLimits limits_;
    std::string xid_, folder_, sessionId_;
    uint8_t seed_[16] = {};
    bool resumed_ = false;
    std::atomic<uint64_t> writes_{0};
    std::atomic<int64_t> writeNanos_{0};
#ifdef _WIN32
    void* logHandle_ = nullptr;
#else
    int logFd_ = -1;
#endif
};

// A crash loses at most the confirmations of the last window and the progress of the last
// interval. Nothing is stored twice for it: the next run announces those files under the same
// names (they follow from the seed, on the disk since the journal was opened), and the device's
// breakPoint says what it holds, so at most what it had not acknowledged goes again.
struct JournalTiming {
    std::chrono::milliseconds confirmWindow{10};
    std::chrono::milliseconds progressInterval{2000};
};

// Keeps a journal up to date from an engine's events, on the engine's loop: each event costs O(1)
// there; the writes go to a thread of their own, coalesced (confirmations within `confirmWindow`
// share one write, progress is written at most every `progressInterval`).
class JournalRecorder {
  public:
    using Timing = JournalTiming;
    JournalRecorder(asio::any_io_executor ex, std::shared_ptr<BatchJournal> journal,
                    Timing timing = {});
    ~JournalRecorder();
    JournalRecorder(const JournalRecorder&) = delete;
    JournalRecorder& operator=(const JournalRecorder&) = delete;

    // What the engine reported about a file (the item's device name and kind find it), O(1).
    void fileResumed(const UploadItem& item, int64_t breakPoint);
    void fileProgress(const UploadItem& item, int64_t offset);
    void fileConfirmed(const UploadItem& item);  // confirmed, or already held whole
    void fileFailed();                           // a file or an asset was given up
    void sessionEnded(bool complete);
    void sessionStopped();
    // Writes what is left; closes the journal when the session ended complete with every file
    // delivered or already held. Completes on the loop once the disk has it. True when closed.
    Awaitable<bool> finish();
    // The same, on the calling thread, for a front end whose loop has ended.
    bool finishNow();
    const std::shared_ptr<BatchJournal>& journal() const { return journal_; }

  private:
    struct Shared;
    void schedule(std::chrono::milliseconds delay);

    std::shared_ptr<BatchJournal> journal_;
    std::shared_ptr<Shared> shared_;
    Timing timing_;
    bool incomplete_ = false;
    bool completed_ = false;
};

// Runs blocking journal work on the journal's own thread, in submission order.
void runOnJournalWriter(std::function<void()> job);

// Replaces `target` with `content` so that a crash at any moment leaves either the old file or the
// new one whole: a temporary file in the same folder, flushed to the disk, renamed over the target.
bool replaceFileAtomically(const std::filesystem::path& target, const std::string& content,
                           std::string& why);
// The same with the content handed over in pieces, so a large file is never held whole: `next`
// fills its argument with the next piece and returns false once there is none.
bool replaceFileAtomically(const std::filesystem::path& target,
                           const std::function<bool(std::string&)>& next, std::string& why);

// One line of a journal file: a checksum of the record's JSON text, a space, the text, "\n".
std::string journalLine(const Json& record);

// SipHash-2-4 with a 128-bit result: the keyed hash timestamps are derived with.
void sipHash128(const uint8_t key[16], const void* data, size_t size, uint8_t out[16]);

}  // namespace orvel
