// orvel-upload: the headless front end. Binds the device by invitation code exactly as the screen
// does, lists the folder exactly as the screen does and runs one upload session with the same
// engine, reporting progress on standard error and the outcome on standard output.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"
#include "core/base/print.h"
#include "core/base/printable.h"
#include "core/base/state_dir.h"
#include "core/protocol/utf8.h"
#include "core/upload/batch/bind.h"
#include "core/upload/batch/format.h"
#include "core/upload/batch/listing.h"
#include "core/upload/batch/receipt.h"
#include "core/upload/batch/resume.h"
#include "core/upload/batch/tracker.h"
#include "core/upload/folder_model.h"
#include "core/upload/upload_engine.h"

// After asio: it brings winsock2.h, which must come before windows.h.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace orvel::cli {
namespace {

enum Exit {
    kOk = 0,
    kUsage = 1,
    kBindFailed = 2,
    kStalled = 3,
    kIncomplete = 4,
    kInterrupted = 130
};

constexpr const char* kUsageText =
    "usage: orvel-upload (--code-file FILE | --code CODE)... --folder DIR [--server HOST]\n"
    "                    [--stall-timeout SECONDS] [--json] [--receipt FILE] [--fresh]\n"
    "       orvel-upload --check --folder DIR\n"
    "       orvel-upload --help\n";

constexpr const char* kHelpText =
    "\n"
    "Binds the device by its invitation code, then uploads the batch folder DIR (images/, thumb/,\n"
    "videos/) to it. Progress goes to standard error, the summary to standard output.\n"
    "\n"
    "The invitation code, in this order of preference:\n"
    "  --code-file FILE   read it from FILE ('-' for standard input); preferred\n"
    "  ORVEL_CODE         the environment variable, when no option names the code\n"
    "  --code CODE        on the command line: other local users can see it in the process list\n"
    "Several devices: repeat --code-file (one code per file) or --code; the batch goes to\n"
    "every device at once, one summary line and one receipt entry per device. ORVEL_CODE and\n"
    "standard input hold one code each.\n"
    "\n"
    "  --server HOST          start at this management server instead of the configured one\n"
    "  --stall-timeout SECS   give up after this long without new bytes reaching the device (120)\n"
    "  --json                 one JSON object per line on standard output instead of text\n"
    "  --receipt FILE         write every asset, its files and their fate to FILE (JSON)\n"
    "  --fresh                start the batch over under new names, as if it had never been sent\n"
    "                         (what the device already holds of it stays there a second time)\n"
    "  --check                look at the folder only, without any network\n"
    "\n"
    "A batch resumes by default: a run that was cut short leaves a journal in the user's state\n"
    "folder, and the next run of the same folder to the same device goes on where it stopped,\n"
    "sending no asset twice.\n"
    "\n"
    "Exit codes:\n"
    "  0    every asset was delivered, or skipped because of the folder (the summary says which)\n"
    "  1    bad usage or an unusable folder\n"
    "  2    the bind failed\n"
    "  3    no progress for --stall-timeout seconds\n"
    "  4    the session ended with assets neither delivered nor skipped (the receipt says why)\n"
    "  130  interrupted\n"
    "With several devices, the worst outcome of them: 130, then 2, 3, 4, 0.\n";

// An invitation code is a few characters; anything longer is not one.
constexpr size_t kMaxCodeBytes = 4096;

struct Options {
    std::vector<std::string> codes, codeFiles;  // one code per device
    std::string folder, server, receipt;
    double stallSeconds = 120;
    bool json = false, check = false, help = false, fresh = false;
};

// Far more devices than anyone sends one batch to at once: every one holds a link and a file open.
constexpr size_t kMaxDevices = 64;

// The code from FILE ('-': standard input), without its line ending.
std::optional<std::string> readCodeFile(const std::string& file, std::string& error) {
    std::string code;
    std::ifstream in;
    std::istream* from = &std::cin;
    if (file != "-") {
        in.open(pathFromUtf8(file), std::ios::binary);
        if (!in) {
            error = "cannot read the code file '" + printable(file) + "'";
            return std::nullopt;
        }
        from = &in;
    }
    char buffer[1024];
    while (code.size() <= kMaxCodeBytes && from->read(buffer, sizeof buffer).gcount() > 0) {
        code.append(buffer, static_cast<size_t>(from->gcount()));
    }
    if (code.size() > kMaxCodeBytes) {
        error = "the code file '" + printable(file) + "' is too long for an invitation code";
        return std::nullopt;
    }
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    return code;
}

std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = std::string(name) + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        if (a == "--code") {
            auto v = value("--code");
            if (!v) return std::nullopt;
            o.codes.push_back(*v);
        } else if (a == "--code-file") {
            auto v = value("--code-file");
            if (!v) return std::nullopt;
            o.codeFiles.push_back(*v);
        } else if (a == "--folder") {
            auto v = value("--folder");
            if (!v) return std::nullopt;
            o.folder = *v;
        } else if (a == "--server") {
            auto v = value("--server");
            if (!v) return std::nullopt;
            o.server = *v;
        } else if (a == "--receipt") {
            auto v = value("--receipt");
            if (!v) return std::nullopt;
            o.receipt = *v;
        } else if (a == "--stall-timeout") {
            auto v = value("--stall-timeout");
            if (!v) return std::nullopt;
            char* end = nullptr;
            o.stallSeconds = std::strtod(v->c_str(), &end);
            if (end == v->c_str() || *end != '\0' || !(o.stallSeconds > 0)) {
                error = "--stall-timeout takes a positive number of seconds, not '" + *v + "'";
                return std::nullopt;
            }
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--fresh") {
            o.fresh = true;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        } else {
            error = "unknown option '" + a + "'";
            return std::nullopt;
        }
    }
    if (o.folder.empty()) {
        error = "--folder is required";
        return std::nullopt;
    }
    if (!o.codes.empty() && !o.codeFiles.empty()) {
        error = "give the codes one way: --code or --code-file, not both";
        return std::nullopt;
    }
    if (o.codes.size() + o.codeFiles.size() > kMaxDevices) {
        error = "at most " + std::to_string(kMaxDevices) + " devices at once";
        return std::nullopt;
    }
    if (std::count(o.codeFiles.begin(), o.codeFiles.end(), "-") > 1) {
        error = "standard input ('-') holds one code: give it once";
        return std::nullopt;
    }
    if (!o.check) {
        for (const auto& file : o.codeFiles) {
            auto code = readCodeFile(file, error);
            if (!code) return std::nullopt;
            o.codes.push_back(*code);
        }
    }
    if (!o.check && o.codes.empty()) {
        if (const char* env = std::getenv("ORVEL_CODE")) o.codes.push_back(env);
    }
    if (!o.check && o.codes.empty()) {
        error = "--code is required (or --code-file, or ORVEL_CODE; --check for a dry run)";
        return std::nullopt;
    }
    for (size_t i = 0; !o.check && i < o.codes.size(); ++i) {
        if (o.codes[i].empty()) {
            error = "the invitation code is empty";
            return std::nullopt;
        }
        // Two engines on one device would fight over its files.
        if (std::find(o.codes.begin(), o.codes.begin() + static_cast<std::ptrdiff_t>(i),
                      o.codes[i]) != o.codes.begin() + static_cast<std::ptrdiff_t>(i)) {
            error = "the same invitation code is given twice";
            return std::nullopt;
        }
    }
    // The folder's path is used as the screen uses it: no trailing separator.
    while (o.folder.size() > 1 && (o.folder.back() == '/' || o.folder.back() == '\\'))
        o.folder.pop_back();
    return o;
}

struct Batch {
    std::vector<std::string> images, videos;
};

// Lists the folder as the screen does; a clear message when it cannot be used.
std::optional<Batch> listBatch(const std::string& folder, std::string& error) {
    BatchListing listed = orvel::listBatch(folder);
    error = listed.problem();
    if (!error.empty()) return std::nullopt;
    Batch b;
    if (const auto* images = listed.images()) b.images = *images;
    if (const auto* videos = listed.videos()) b.videos = *videos;
    return b;
}

int runCheck(const Options& o, const Batch& b) {
    const BatchCheck check = checkBatch(o.folder, b.images, b.videos);
    for (const auto& p : check.problems)
        std::cout << "problem: " << printable(p.path) << ": " << p.what << "\n";
    std::cout << "would send " << check.assets << " assets, " << check.files << " files, "
              << formatBytes(check.bytes) << " (" << check.bytes << " bytes)\n";
    if (!check.complete()) {
        const size_t problems = check.problems.size();
        std::cout << problems << " problem" << (problems == 1 ? "" : "s")
                  << ": the batch is incomplete\n";
        return 1;
    }
    std::cout << "the batch is complete\n";
    return 0;
}

// One device's progress on the terminal or as JSON lines. With several devices every line names
// its device, and the live bar gives way to one line per file: bars of several devices cannot
// share one terminal line.
class Progress {
  public:
    Progress(bool json, BatchTracker& report, std::string label = {})
        : json_(json),
          terminal_(label.empty() && isatty(fileno(stderr)) != 0),
          report_(report),
          label_(std::move(label)) {}

    // Whether onEvent needs the event's JSON line: building one for every chunk and file costs
    // more than the rest of the event's handling.
    bool wantsLine(const UploadEvent& event) const {
        return json_ || std::holds_alternative<event::FileFailed>(event) ||
               std::holds_alternative<event::AssetSkipped>(event) ||
               std::holds_alternative<event::SessionStopped>(event) ||
               std::holds_alternative<event::SessionRefused>(event);
    }

    void onEvent(const UploadEvent& event, const Json& line) {
        const bool fileFailed = std::holds_alternative<event::FileFailed>(event);
        const bool assetSkipped = std::holds_alternative<event::AssetSkipped>(event);
        const auto now = std::chrono::steady_clock::now();
        if (json_) {
            if (line.is_null()) return;
            // Chunk progress at most ten times a second; everything else as it comes.
            if (line["event"] == "progress") {
                if (now - lastJsonProgress_ < std::chrono::milliseconds(100)) return;
                lastJsonProgress_ = now;
            }
            printJson(line);
            return;
        }
        if (fileFailed || assetSkipped) {
            clearBar();
            queueLine(label_ + (fileFailed ? "failed: " : "skipped asset: ") +
                      printable(line.value("path", "")) + ": " +
                      printable(line.value("reason", "")) + "\n");
            if (terminal_) flushLines();
        }
        if (terminal_) {
            if (now - lastBar_ >= std::chrono::milliseconds(100) ||
                std::holds_alternative<event::SessionEnded>(event)) {
                lastBar_ = now;
                drawBar();
            }
        } else if (const FileRecord* f = confirmedFile(event)) {
            queueLine(label_ + "sent " + printable(f->source) + " (" +
                      formatBytes(static_cast<double>(f->size)) + ", asset " +
                      std::to_string(report_.assetsStarted()) + " of " +
                      std::to_string(report_.assetCount()) + ")\n");
            // Standard error is unbuffered: lines go out together, at most a tenth of a second
            // after they were made (or at the watchdog's next tick when nothing else comes).
            if (pending_.size() >= kPendingLimit || now - lastFlush_ >= kFlushInterval) {
                lastFlush_ = now;
                flushLines();
            }
        }
    }

    // Writes the lines gathered so far.
    void flushLines() {
        if (pending_.empty()) return;
        std::cerr.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
        std::cerr.flush();
        pending_.clear();
    }

    // A line of the JSON stream; with several devices it starts with the device's number.
    void printJson(const Json& line) const {
        Json out = line;
        if (device_ != 0) {
            out = Json{{"device", device_}};
            for (auto it = line.begin(); it != line.end(); ++it) out[it.key()] = it.value();
        }
        std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
    }
    void setDevice(int device) { device_ = device; }
    const std::string& label() const { return label_; }

    void clearBar() {
        if (terminal_ && !json_ && barShown_) {
            std::cerr << "\r\033[K";
            barShown_ = false;
        }
    }

    void finish() {
        flushLines();
        clearBar();
    }

  private:
    static constexpr size_t kPendingLimit = 16 * 1024;
    static constexpr auto kFlushInterval = std::chrono::milliseconds(100);

    void queueLine(const std::string& text) { pending_ += text; }

    // The planned file a confirmation or an "already held" event is about.
    const FileRecord* confirmedFile(const UploadEvent& event) const {
        if (const auto* e = std::get_if<event::FileConfirmed>(&event))
            return report_.fileOf(e->item);
        if (const auto* e = std::get_if<event::FileAlreadyHeld>(&event))
            return report_.fileOf(e->item);
        return nullptr;
    }

    void drawBar() {
        const double total = static_cast<double>(report_.totalBytes());
        const double done = static_cast<double>(report_.doneBytes());
        const double rate = report_.rate().value_or(0);
        const double fraction = total > 0 ? std::min(done / total, 1.0) : 1;
        constexpr int width = 24;
        std::string bar(static_cast<size_t>(fraction * width), '#');
        bar.resize(width, '-');
        char line[256];
        std::snprintf(line, sizeof line, "\r\033[K[%s] %5.1f%% asset %d/%d %s / %s %s/s ETA %s  ",
                      bar.c_str(), fraction * 100, report_.assetsStarted(), report_.assetCount(),
                      formatBytes(done).c_str(), formatBytes(total).c_str(),
                      formatBytes(rate).c_str(),
                      formatDuration(report_.secondsLeft().value_or(-1)).c_str());
        std::cerr << line << printable(report_.currentPicture()) << std::flush;
        barShown_ = true;
    }

    bool json_, terminal_;
    BatchTracker& report_;
    std::string label_;  // "device N (XID): " with several devices
    int device_ = 0;     // its number with several devices, else 0
    std::chrono::steady_clock::time_point lastBar_{}, lastJsonProgress_{}, lastFlush_{};
    bool barShown_ = false;
    std::string pending_;  // lines not yet written to standard error
};

// The summary line: what was delivered, what was sent and what the device already held.
void printSummary(const BatchTracker& report, double seconds, const std::string& label = {}) {
    const double sent = static_cast<double>(report.sentBytes());
    std::cout << label << "uploaded " << report.count(Fate::delivered) << " of "
              << report.assetCount() << " assets (" << report.fileCount(Fate::delivered)
              << " files; sent " << formatBytes(sent);
    if (report.heldBeforeBytes() != 0) {
        std::cout << ", already on the device "
                  << formatBytes(static_cast<double>(report.heldBeforeBytes()));
    }
    std::cout << ") in " << formatDuration(seconds) << " ("
              << formatBytes(seconds > 0 ? sent / seconds : 0) << "/s)";
    if (report.count(Fate::skipped) != 0) std::cout << "; skipped " << report.count(Fate::skipped);
    if (report.count(Fate::failed) != 0) std::cout << "; failed " << report.count(Fate::failed);
    if (report.notDelivered() != 0) std::cout << "; not delivered " << report.notDelivered();
    std::cout << "\n";
}

const char* outcomeText(int exitCode) {
    switch (exitCode) {
        case kOk:
            return "complete";
        case kIncomplete:
            return "incomplete";
        case kStalled:
            return "stalled";
        case kInterrupted:
            return "interrupted";
        case kBindFailed:
            return "bind failed";
        default:
            return "failed";
    }
}

// How bad an outcome is, for the exit code of a run with several devices: an interruption stops
// them all; a device that got nothing is worse than one that stalled part-way, which is worse
// than one whose session ended short.
int severity(int exitCode) {
    switch (exitCode) {
        case kOk:
            return 0;
        case kIncomplete:
            return 1;
        case kStalled:
            return 2;
        case kBindFailed:
            return 3;
        case kInterrupted:
            return 5;
        default:
            return 4;
    }
}

// Binds through one engine; `engine` must outlive every attempt.
BindConnector connectorOf(UploadEngine* engine) {
    return [engine](std::string server, std::string code) {
        return engine->connectDeviceByShareToken(std::move(server), std::move(code));
    };
}

// One device of the run: its own engine (link, queue, pending replies) on the shared loop, its
// own record of the batch, and how it ended.
struct DeviceRun {
    int number = 1;  // from 1, in the order the codes were given
    std::string code;
    std::shared_ptr<UploadEngine> engine;
    std::unique_ptr<BatchTracker> report;
    std::unique_ptr<Progress> progress;
    BindResult bound;
    int exitCode = -1;  // -1 while under way
    std::string reason;
    int listener = 0;
    // The batch's journal for this device: what a later run resumes from.
    std::shared_ptr<BatchResume> resume;
    bool sized = false;  // the tracker has the batch's measured sizes
};

class UploadRun {
  public:
    UploadRun(const Options& o, const Batch& b, asio::io_context& io)
        : o_(o), b_(b), io_(io), watchdog_(io) {
        const bool several = o.codes.size() > 1;
        // The batch's sizes are measured beside the start (the trackers, the bind), once for
        // every device.
        sizes_ = std::async(std::launch::async, [&o, &b] {
                     return measurePlannedSizes(o.folder, b.images, b.videos);
                 }).share();
        BatchTracker::Options trackerOptions;
        trackerOptions.measure = false;
        trackerOptions.stallLimit = std::chrono::duration_cast<StallRule::Clock::duration>(
            std::chrono::duration<double>(o.stallSeconds));
        for (size_t i = 0; i < o.codes.size(); ++i) {
            auto d = std::make_unique<DeviceRun>();
            d->number = static_cast<int>(i + 1);
            d->code = o.codes[i];
            d->engine = UploadEngine::create(
                io.get_executor(),
                [](asio::any_io_executor ex) {
                    return std::make_unique<ApiService>(ex, envBaseHost(EnvMode::auto_));
                },
                timing());
            d->report =
                std::make_unique<BatchTracker>(o.folder, b.images, b.videos, trackerOptions);
            d->progress = std::make_unique<Progress>(
                o.json, *d->report, several ? "device " + std::to_string(d->number) + ": " : "");
            if (several) d->progress->setDevice(d->number);
            devices_.push_back(std::move(d));
        }
    }

    ~UploadRun() {
        for (auto& d : devices_) {
            d->resume.reset();
            d->engine->handlerController().cancel(d->listener);
            d->engine->shutdown();
        }
    }

    // Runs every device to its end; the exit code of the worst.
    int run() {
        asio::signal_set signals(io_, SIGINT, SIGTERM);
        signals.async_wait([this](const asio::error_code& ec, int) {
            if (ec) return;
            for (auto& d : devices_) d->progress->finish();
            std::cerr << "interrupted: the upload stops; the device keeps what it has received\n";
            for (auto& d : devices_) {
                if (d->exitCode != -1) continue;
                d->engine->closeConnect();
                finish(*d, kInterrupted, "interrupted");
            }
        });
        for (auto& d : devices_) {
            DeviceRun* device = d.get();
            d->listener = d->engine->handlerController().listen(
                [this, device](const UploadEvent& event) { onEvent(*device, event); });
            spawnDetached(io_.get_executor(), bindAndSend(*device));
        }
        armWatchdog();
        // A device on a fast link answers within tens of microseconds.
        runPolling(io_, std::chrono::microseconds(50));
        for (auto& d : devices_) {
            takeSizes(*d);
            d->progress->finish();
            // A complete batch closes its journal; any other end keeps it for the next run.
            if (d->resume) d->resume->finishNow();
            // Whatever never ended gave up on the stall limit.
            if (d->exitCode == -1) d->exitCode = kStalled;
            if (!d->reason.empty()) d->report->settleRest(d->reason);
        }
        if (!o_.receipt.empty()) writeReceiptFileFor();
        int worst = kOk;
        for (auto& d : devices_) {
            printOutcome(*d);
            if (severity(d->exitCode) > severity(worst)) worst = d->exitCode;
        }
        return worst;
    }

  private:
    void onEvent(DeviceRun& d, const UploadEvent& event) {
        const Json line = d.report->apply(event, d.progress->wantsLine(event));
        d.progress->onEvent(event, line);
        if (std::holds_alternative<event::SessionEnded>(event)) {
            const bool complete = d.report->complete();
            finish(d, complete ? kOk : kIncomplete,
                   complete ? "" : "the device ended the session before every asset was delivered");
        }
        if (std::holds_alternative<event::SessionStopped>(event)) {
            const Json why = line.value("reason", Json());
            finish(d, kIncomplete,
                   why.is_string() && !why.get<std::string>().empty() ? why.get<std::string>()
                                                                      : "the session stopped");
        }
        if (std::holds_alternative<event::SessionRefused>(event))
            finish(d, kBindFailed, line.value("reason", ""));
    }

    Awaitable<void> bindAndSend(DeviceRun& d) {
        const auto& label = d.progress->label();
        if (!isStrictUtf8(d.code)) {
            // It could not even be put into a request.
            if (o_.json) d.progress->printJson(Json{{"event", "bind"}, {"outcome", "badCode"}});
            std::cerr << label << "bind failed: the invitation code is not valid UTF-8 text\n";
            finish(d, kBindFailed, "the invitation code is not valid UTF-8 text");
            co_return;
        }
        auto engine = d.engine;  // held by this frame until the session is queued
        // The connector holds a plain pointer: a temporary with an owning capture inside a
        // co_await expression is destroyed twice by the compiler we build with.
        d.bound = co_await bindByCode(d.code, o_.server, connectorOf(engine.get()));
        const BindResult& bound = d.bound;
        if (o_.json) {
            Json line = {{"event", "bind"}, {"outcome", bound.key}};
            if (bound.ok()) {
                line["xid"] = bound.xid;
                line["ip"] = bound.ip;
            } else {
                line["message"] = bound.message;
            }
            d.progress->printJson(line);
        }
        if (d.exitCode != -1) co_return;  // interrupted meanwhile
        if (!bound.ok()) {
            std::cerr << label << "bind failed: " << printable(bound.message) << "\n";
            finish(d, kBindFailed, "bind failed: " + bound.message);
            co_return;
        }
        takeSizes(d);
        if (!o_.json) {
            std::cerr << label << "bound device " << printable(bound.xid) << " at "
                      << printable(bound.ip) << "; sending " << d.report->assetCount()
                      << " assets (" << formatBytes(static_cast<double>(d.report->totalBytes()))
                      << ")\n";
        }
        ResumeRequest start;
        start.fresh = o_.fresh;
        d.resume = BatchResume::attach(io_.get_executor(), *engine, bound.xid, o_.folder, b_.images,
                                       b_.videos, start);
        if (d.resume && d.resume->resumed()) std::cerr << label << d.resume->resumingText() << "\n";
        d.report->restartClock();
        co_await engine->sendFile(o_.folder, b_.images, b_.videos);
    }

    // No event for the stall limit: the user learns why we gave up.
    void armWatchdog() {
        watchdog_.expires_after(std::chrono::milliseconds(250));
        watchdog_.async_wait([this](const asio::error_code& ec) {
            if (ec) return;
            for (auto& d : devices_) d->progress->flushLines();
            for (auto& d : devices_) {
                if (d->exitCode != -1 || !d->report->stalled()) continue;
                d->progress->finish();
                std::cerr << d->progress->label() << "no progress for " << o_.stallSeconds
                          << " seconds: giving up\n";
                d->engine->closeConnect();
                finish(*d, kStalled,
                       "no new bytes reached the device for " + std::to_string(o_.stallSeconds) +
                           " seconds");
            }
            if (unfinished_ > 0) armWatchdog();
        });
    }

    // Waits for the measuring if it is still going: a tracker shows sizes from here on.
    void takeSizes(DeviceRun& d) {
        if (d.sized) return;
        d.sized = true;
        d.report->setPlannedSizes(sizes_.get());
    }

    void finish(DeviceRun& d, int code, std::string why = {}) {
        if (d.exitCode != -1) return;
        d.exitCode = code;
        d.reason = std::move(why);
        if (--unfinished_ == 0) io_.stop();
    }

    void writeReceiptFileFor() {
        // A bare name goes where the log goes when the working directory is read-only.
        const auto given = pathFromUtf8(o_.receipt), placed = placeOutput(given);
        std::ofstream out(placed, std::ios::binary);
        if (devices_.size() == 1) {
            const auto& d = *devices_.front();
            writeReceipt(out, *d.report, outcomeText(d.exitCode), d.reason);
        } else {
            std::vector<DeviceReceipt> entries;
            int worst = kOk;
            for (const auto& d : devices_) {
                if (severity(d->exitCode) > severity(worst)) worst = d->exitCode;
                entries.push_back(DeviceReceipt{d->number, d->bound.xid, d->bound.ip,
                                                d->report.get(), outcomeText(d->exitCode),
                                                d->reason});
            }
            writeReceipt(out, entries, outcomeText(worst));
        }
        out.flush();
        if (!out)
            std::cerr << "cannot write the receipt to '" << printable(o_.receipt) << "'\n";
        else if (placed != given)
            std::cerr << "the working directory is read-only: receipt written to '"
                      << printable(pathToUtf8(placed)) << "'\n";
    }

    void printOutcome(const DeviceRun& d) {
        const BatchTracker& report = *d.report;
        const std::string& label = d.progress->label();
        const bool summary = d.exitCode == kOk || d.exitCode == kIncomplete;
        if (summary && !o_.json) printSummary(report, report.seconds(), label);
        // With several devices every one gets its line, also the ones that never sent.
        if (!summary && !o_.json && devices_.size() > 1)
            std::cout << label << outcomeText(d.exitCode) << ": " << printable(d.reason) << "\n";
        if (d.exitCode == kIncomplete) {
            std::cerr << label << "incomplete: " << report.notDelivered() << " of "
                      << report.assetCount()
                      << " assets were neither delivered nor skipped: " << printable(d.reason)
                      << "\n";
        }
    }

    const Options& o_;
    const Batch& b_;
    asio::io_context& io_;
    asio::steady_timer watchdog_;
    std::vector<std::unique_ptr<DeviceRun>> devices_;
    size_t unfinished_ = o_.codes.size();
    std::shared_future<std::vector<int64_t>> sizes_;
};

int runUpload(const Options& o, const Batch& b) {
    asio::io_context io;
    setEventLoop(&io);
    ensureLogFile();
    // Several log entries per file: written together, not one write each.
    enableLogBuffering(std::chrono::milliseconds(100));
    int exitCode;
    {
        UploadRun run(o, b, io);
        exitCode = run.run();
    }
    setEventLoop(nullptr);
    flushLog();
    return exitCode;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    std::string error;
    auto options = parse(args, error);
    if (options && options->help) {
        std::cout << kUsageText << kHelpText;
        return kOk;
    }
    if (!options) {
        if (!error.empty()) std::cerr << "orvel-upload: " << error << "\n";
        std::cerr << kUsageText;
        return kUsage;
    }
    auto batch = listBatch(options->folder, error);
    if (!batch) {
        std::cerr << "orvel-upload: " << error << "\n";
        return kUsage;
    }
    return options->check ? runCheck(*options, *batch) : runUpload(*options, *batch);
}

}  // namespace orvel::cli

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? n - 1 : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
        args.push_back(s);
    }
    return orvel::cli::run(args);
}
#else
int main(int argc, char** argv) {
    return orvel::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
