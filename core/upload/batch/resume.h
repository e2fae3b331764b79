// Resuming a batch across runs: the journal of (device, batch folder) names the engine's next
// session with the names an earlier run announced, so the device's breakPoint answers skip what it
// already holds, and the engine's events keep the journal up to date until the batch completes.
// Shared by the window and orvel-upload.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/upload/journal.h"
#include "core/upload/upload_engine.h"

namespace orvel {

struct ResumeRequest {
    // Start over under new names; an earlier journal is kept aside, never resumed.
    bool fresh = false;
    // Take a journal only when there is one: a look at a batch that leaves nothing behind.
    bool existingOnly = false;
    // Where journals live; empty: "journals" in the user's state folder.
    std::filesystem::path dir;
    JournalTiming timing{};
};

class BatchResume {
  public:
    // Takes the journal of this device and folder, counts what it says the device already holds
    // of the listed assets, names the engine's next session from it and records the engine's
    // events (on `ex`, the engine's loop) into it. Nothing when no journal can be kept (no state
    // folder, not writable): the upload goes on under fresh names, as without one (a log line
    // says why). Blocking (it reads and writes the journal): a front end whose loop must not
    // wait calls it on a worker and hands the result to the loop.
    static std::shared_ptr<BatchResume> attach(asio::any_io_executor ex, UploadEngine& engine,
                                               const std::string& xid, const std::string& folder,
                                               const std::vector<std::string>& pictures,
                                               const std::vector<std::string>& videos,
                                               const ResumeRequest& request = {});
    // attach() in two steps, for a front end whose loop must not wait: open() is the blocking
    // part and touches no engine (any thread); bind() names the engine's next session and records
    // its events, on the engine's loop, once.
    static std::shared_ptr<BatchResume> open(const std::string& xid, const std::string& folder,
                                             const std::vector<std::string>& pictures,
                                             const std::vector<std::string>& videos,
                                             const ResumeRequest& request = {});
    void bind(asio::any_io_executor ex, UploadEngine& engine);
    ~BatchResume();
    BatchResume(const BatchResume&) = delete;
    BatchResume& operator=(const BatchResume&) = delete;

    // An earlier, unfinished run of this batch was found.
    bool resumed() const { return resumed_; }
    size_t assetCount() const { return assets_; }
    size_t assetsOnDevice() const { return onDevice_; }
    // "resuming: N of M assets already on the device"
    std::string resumingText() const;
    // The pictures (the grid's names) of the assets the journal says the device holds whole; a
    // picture shared by two assets only when it holds both.
    const std::vector<std::string>& picturesOnDevice() const { return heldPictures_; }
    const std::shared_ptr<BatchJournal>& journal() const { return journal_; }

    // Writes what is left; a batch that completed closes its journal (no later run resumes it).
    // True when closed. False at once when never bound.
    Awaitable<bool> finish();
    // The same on the calling thread, for a front end whose loop has ended.
    bool finishNow();

  private:
    BatchResume() = default;
    std::weak_ptr<UploadEngine> engine_;
    std::shared_ptr<BatchJournal> journal_;
    std::shared_ptr<JournalRecorder> recorder_;
    JournalTiming timing_;
    std::vector<std::string> heldPictures_;
    int listener_ = 0;
    bool resumed_ = false;
    size_t assets_ = 0, onDevice_ = 0;
};

}  // namespace orvel
