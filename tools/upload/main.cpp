// orvel-upload: the headless front end. Binds the device by invitation code exactly as the screen
// does, lists the folder exactly as the screen does and runs one upload session with the same
// engine, reporting progress on standard error and the outcome on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "core/upload/batch/resume.h"
#include "core/upload/folder_model.h"
#include "core/upload/utils.h"
#include "tools/upload/report.h"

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
    "usage: orvel-upload (--code-file FILE | --code CODE) --folder DIR [--server HOST]\n"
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
    "  130  interrupted\n";

// An invitation code is a few characters; anything longer is not one.
constexpr size_t kMaxCodeBytes = 4096;

struct Options {
    std::string code, codeFile, folder, server, receipt;
    double stallSeconds = 120;
    bool json = false, check = false, codeGiven = false, help = false, fresh = false;
};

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
            o.code = *v;
            o.codeGiven = true;
        } else if (a == "--code-file") {
            auto v = value("--code-file");
            if (!v) return std::nullopt;
            o.codeFile = *v;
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
    if (o.codeGiven && !o.codeFile.empty()) {
        error = "give the code once: --code or --code-file, not both";
        return std::nullopt;
    }
    if (!o.check && !o.codeFile.empty()) {
        auto code = readCodeFile(o.codeFile, error);
        if (!code) return std::nullopt;
        o.code = *code;
        o.codeGiven = true;
    }
    if (!o.check && !o.codeGiven) {
        if (const char* env = std::getenv("ORVEL_CODE")) {
            o.code = env;
            o.codeGiven = true;
        }
    }
    if (!o.check && !o.codeGiven) {
        error = "--code is required (or --code-file, or ORVEL_CODE; --check for a dry run)";
        return std::nullopt;
    }
    if (!o.check && o.code.empty()) {
        error = "the invitation code is empty";
        return std::nullopt;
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

class Progress {
  public:
    Progress(bool json, BatchReport& report)
        : json_(json),
          terminal_(isatty(fileno(stderr)) != 0),
          report_(report),
          started_(std::chrono::steady_clock::now()) {}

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
            std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"
                      << std::flush;
            return;
        }
        if (fileFailed || assetSkipped) {
            clearBar();
            std::cerr << (fileFailed ? "failed: " : "skipped asset: ")
                      << printable(line.value("path", "")) << ": "
                      << printable(line.value("reason", "")) << "\n";
        }
        if (terminal_) {
            if (now - lastBar_ >= std::chrono::milliseconds(100) ||
                std::holds_alternative<event::SessionEnded>(event)) {
                lastBar_ = now;
                drawBar(now);
            }
        } else if (std::holds_alternative<event::FileConfirmed>(event) ||
                   std::holds_alternative<event::FileAlreadyHeld>(event)) {
            // One write per line: standard error is unbuffered, and this runs once per file.
            const std::string text = "sent " + printable(line.value("file", "")) + " (" +
                                     formatBytes(line.value("size", 0.0)) + ", asset " +
                                     std::to_string(report_.assetsStarted()) + " of " +
                                     std::to_string(report_.assetCount()) + ")\n";
            std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }

    void clearBar() {
        if (terminal_ && !json_ && barShown_) {
            std::cerr << "\r\033[K";
            barShown_ = false;
        }
    }

    void finish() { clearBar(); }

  private:
    void drawBar(std::chrono::steady_clock::time_point now) {
        const double total = static_cast<double>(report_.totalBytes());
        const double done = static_cast<double>(report_.doneBytes());
        const double sent = static_cast<double>(report_.sentBytes());
        const double seconds = std::chrono::duration<double>(now - started_).count();
        const double rate = seconds > 0 ? sent / seconds : 0;
        const double fraction = total > 0 ? std::min(done / total, 1.0) : 1;
        constexpr int width = 24;
        std::string bar(static_cast<size_t>(fraction * width), '#');
        bar.resize(width, '-');
        char line[256];
        std::snprintf(line, sizeof line, "\r\033[K[%s] %5.1f%% asset %d/%d %s / %s %s/s ETA %s  ",
                      bar.c_str(), fraction * 100, report_.assetsStarted(), report_.assetCount(),
                      formatBytes(done).c_str(), formatBytes(total).c_str(),
                      formatBytes(rate).c_str(),
                      formatDuration(rate > 0 ? (total - done) / rate : -1).c_str());
        std::cerr << line << printable(report_.currentPicture()) << std::flush;
        barShown_ = true;
    }

    bool json_, terminal_;
    BatchReport& report_;
    std::chrono::steady_clock::time_point started_, lastBar_{}, lastJsonProgress_{};
    bool barShown_ = false;
};

// The summary line: what was delivered, what was sent and what the device already held.
void printSummary(const BatchReport& report, double seconds) {
    const double sent = static_cast<double>(report.sentBytes());
    std::cout << "uploaded " << report.count(Fate::delivered) << " of " << report.assetCount()
              << " assets (" << report.fileCount(Fate::delivered) << " files; sent "
              << formatBytes(sent);
    if (report.heldBeforeBytes() != 0) {
        std::cout << ", already on the device "
                  << formatBytes(static_cast<double>(report.heldBeforeBytes()));
    }
    std::cout << ") in " << formatDuration(seconds) << " ("
              << formatBytes(seconds > 0 ? sent / seconds : 0) << "/s)";
    if (report.count(Fate::skipped) != 0) std::cout << "; skipped " << report.count(Fate::skipped);
    if (report.count(Fate::failed) != 0) std::cout << "; failed " << report.count(Fate::failed);
    const int notDelivered =
        report.assetCount() - report.count(Fate::delivered) - report.count(Fate::skipped);
    if (notDelivered != 0) std::cout << "; not delivered " << notDelivered;
    std::cout << "\n";
}

int runUpload(const Options& o, const Batch& b) {
    asio::io_context io;
    setEventLoop(&io);
    ensureLogFile();
    BatchReport report(o.folder, b.images, b.videos,
                       std::chrono::duration_cast<StallRule::Clock::duration>(
                           std::chrono::duration<double>(o.stallSeconds)));
    Progress progress(o.json, report);
    std::shared_ptr<BatchResume> resume;
    int exitCode = -1;
    std::string outcome, reason;
    auto finish = [&](int code, std::string why = {}) {
        if (exitCode != -1) return;
        exitCode = code;
        reason = std::move(why);
        io.stop();
    };

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        progress.finish();
        std::cerr << "interrupted: the upload stops; the device keeps what it has received\n";
        Utils::closeConnect();
        finish(kInterrupted, "interrupted");
    });

    Utils::handlerController().listen([&](const UploadEvent& event) {
        const Json line = report.apply(event);
        progress.onEvent(event, line);
        if (std::holds_alternative<event::SessionEnded>(event)) {
            finish(report.complete() ? kOk : kIncomplete,
                   report.complete()
                       ? ""
                       : "the device ended the session before every asset was delivered");
        }
        if (std::holds_alternative<event::SessionStopped>(event)) {
            const Json why = line.value("reason", Json());
            finish(kIncomplete, why.is_string() && !why.get<std::string>().empty()
                                    ? why.get<std::string>()
                                    : "the session stopped");
        }
        if (std::holds_alternative<event::SessionRefused>(event))
            finish(kBindFailed, line.value("reason", ""));
    });

    spawnDetached(io.get_executor(), [&]() -> Awaitable<void> {
        if (!isStrictUtf8(o.code)) {
            // It could not even be put into a request.
            if (o.json)
                std::cout << Json{{"event", "bind"}, {"outcome", "badCode"}}.dump() << "\n"
                          << std::flush;
            std::cerr << "bind failed: the invitation code is not valid UTF-8 text\n";
            finish(kBindFailed, "the invitation code is not valid UTF-8 text");
            co_return;
        }
        const BindResult bound = co_await bindByCode(o.code, o.server);
        if (o.json) {
            Json line = {{"event", "bind"}, {"outcome", bound.key}};
            if (bound.ok()) {
                line["xid"] = bound.xid;
                line["ip"] = bound.ip;
            } else {
                line["message"] = bound.message;
            }
            std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"
                      << std::flush;
        }
        if (!bound.ok()) {
            std::cerr << "bind failed: " << printable(bound.message) << "\n";
            finish(kBindFailed, "bind failed: " + bound.message);
            co_return;
        }
        if (!o.json) {
            std::cerr << "bound device " << printable(bound.xid) << " at " << printable(bound.ip)
                      << "; sending " << report.assetCount() << " assets ("
                      << formatBytes(static_cast<double>(report.totalBytes())) << ")\n";
        }
        ResumeRequest start;
        start.fresh = o.fresh;
        resume = BatchResume::attach(io.get_executor(), Utils::engine(), bound.xid, o.folder,
                                     b.images, b.videos, start);
        if (resume && resume->resumed()) std::cerr << resume->resumingText() << "\n";
        report.restartClock();
        co_await Utils::sendFile(o.folder, b.images, b.videos);
    });

    // No event for the stall limit: the user learns why we gave up.
    asio::steady_timer watchdog(io);
    std::function<void()> arm = [&] {
        watchdog.expires_after(std::chrono::milliseconds(250));
        watchdog.async_wait([&](const asio::error_code& ec) {
            if (ec) return;
            if (report.stalled()) {
                progress.finish();
                std::cerr << "no progress for " << o.stallSeconds << " seconds: giving up\n";
                Utils::closeConnect();
                finish(kStalled, "no new bytes reached the device for " +
                                     std::to_string(o.stallSeconds) + " seconds");
                return;
            }
            arm();
        });
    };
    arm();

    io.run();
    progress.finish();
    // A complete batch closes its journal; any other end keeps it for the next run.
    if (resume) resume->finishNow();
    if (exitCode == -1) exitCode = kStalled;
    if (!reason.empty()) report.settleRest(reason);

    switch (exitCode) {
        case kOk:
            outcome = "complete";
            break;
        case kIncomplete:
            outcome = "incomplete";
            break;
        case kStalled:
            outcome = "stalled";
            break;
        case kInterrupted:
            outcome = "interrupted";
            break;
        case kBindFailed:
            outcome = "bind failed";
            break;
        default:
            outcome = "failed";
            break;
    }
    if (!o.receipt.empty()) {
        // A bare name goes where the log goes when the working directory is read-only.
        const auto given = pathFromUtf8(o.receipt), placed = placeOutput(given);
        std::ofstream out(placed, std::ios::binary);
        report.writeReceipt(out, outcome, reason);
        out.flush();
        if (!out)
            std::cerr << "cannot write the receipt to '" << printable(o.receipt) << "'\n";
        else if (placed != given)
            std::cerr << "the working directory is read-only: receipt written to '"
                      << printable(pathToUtf8(placed)) << "'\n";
    }
    if ((exitCode == kOk || exitCode == kIncomplete) && !o.json)
        printSummary(report, report.seconds());
    if (exitCode == kIncomplete) {
        const int missing =
            report.assetCount() - report.count(Fate::delivered) - report.count(Fate::skipped);
        std::cerr << "incomplete: " << missing << " of " << report.assetCount()
                  << " assets were neither delivered nor skipped: " << printable(reason) << "\n";
    }
    resume.reset();
    Utils::reset();
    setEventLoop(nullptr);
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
