/*
 * Asks the user for a folder and delivers the answer to a callback on the UI thread. On Windows,
 * pick hands the request to runDialog. Elsewhere it runs zenity on a worker thread through
 * runCapture when zenity is on PATH, and otherwise falls back to an in-window text prompt drawn by
 * drawPrompt. The same prompt is used when zenity fails. Worker threads are held as jobs in a list
 * guarded by _mutex, reaped by joinFinished when a new job starts, and joined by stop after their
 * dialogs are asked to close.
 */
#include "core/picker.h"

#include <imgui.h>
#include <imgui_stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <filesystem>

#include "core/paths.h"
#include "orvel/widgets.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace orvel::engine {

#ifndef _WIN32
// Runs argv with standard output on a pipe, keeps up to maxOutput bytes of it, and returns the
// exit status, or 128 plus the signal number if a signal ended the child. Returns -1 if the pipe
// or the spawn fails. track receives the pid while the child may be signalled, and 0 once it has
// ended.
int runCapture(const std::vector<std::string>& argv, std::string* output,
               const std::function<void(pid_t)>& track, std::size_t maxOutput) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of children spawned by other threads; the dup2 action
    // still gives this child the write end as its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The host blocks its quit signals for a thread of its own; a child would inherit that mask
    // and then ignore the SIGTERM that closes it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Every signal is also reset to its default action, so a signal the host ignores is not
    // ignored in the child.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    if (track) track(pid);
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            // A folder path is short; anything beyond the limit is read and dropped.
            if (output->size() < maxOutput)
                output->append(buffer, std::min(std::size_t(n), maxOutput - output->size()));
            continue;
        }
        // EINTR retries the read; end of file or any other error ends it.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    // Wait for the end without reaping: until it is reaped the pid cannot be reused, so it may be
    // signalled up to here and is forgotten before it is released.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // track(0) runs before waitpid reaps the child, so stop never signals a pid that may have been
    // reused.
    if (track) track(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

FolderPicker::FolderPicker(asio::io_context& ui, Log log, std::function<void()> requestFrame)
    : _ui(ui), _log(std::move(log)), _requestFrame(std::move(requestFrame)) {}

FolderPicker::~FolderPicker() {
    stop();
    _prompt.reset();  // the UI thread is gone by now
}

// Called with _mutex held, from runZenity before a new job is added, so the list does not grow
// with every pick.
void FolderPicker::joinFinished() {
    for (auto it = _jobs.begin(); it != _jobs.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        // It has nothing left to do but return.
        if (it->thread.joinable()) it->thread.join();
        it = _jobs.erase(it);
    }
}

std::size_t FolderPicker::threadsHeld() {
    std::lock_guard lock(_mutex);
    return _jobs.size();
}

std::size_t FolderPicker::childrenTracked() {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (const Job& job : _jobs)
#ifdef _WIN32
        n += job.dialogThread != 0;
#else
        n += job.child != 0;
#endif
    return n;
}

// Sets _stopping so that no new job starts and workers that finish skip posting their result. It
// then signals every child: SIGTERM each round (about every 100 ms) and SIGKILL once 3 s have
// passed; on Windows it posts WM_CLOSE instead. The jobs are moved out and joined after unlocking,
// because each worker takes _mutex to mark itself finished.
void FolderPicker::stop() {
    using namespace std::chrono_literals;
    std::unique_lock lock(_mutex);
    _stopping = true;
    auto allEnded = [this] {
        return std::all_of(_jobs.begin(), _jobs.end(), [](const Job& j) { return j.finished; });
    };
    // Ask each open dialog to close; one that does not within the limit is ended.
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (!allEnded()) {
        const bool last = std::chrono::steady_clock::now() >= limit;
        for (Job& job : _jobs) {
#ifdef _WIN32
            if (job.dialogThread)
                ::EnumThreadWindows(
                    job.dialogThread,
                    [](HWND window, LPARAM) -> BOOL {
                        ::PostMessageW(window, WM_CLOSE, 0, 0);
                        return TRUE;
                    },
                    0);
#else
            if (job.child) ::kill(job.child, last ? SIGKILL : SIGTERM);
#endif
        }
        // A dialog that had not shown its window (or started) yet is asked again next round.
        if (last) break;
        // wait_for releases _mutex while it waits, letting workers record their child and mark
        // themselves finished; the predicate ends the wait early once all have.
        _ended.wait_for(lock, 100ms, allEnded);
    }
    std::list<Job> jobs;
    jobs.swap(_jobs);
    lock.unlock();
    for (auto& job : jobs)
        if (job.thread.joinable()) job.thread.join();
}

void FolderPicker::pick(Done done) {
#ifdef _WIN32
    runDialog(std::move(done));
#else
    // zenity is looked up again on every pick.
    if (auto zenity = findOnPath("zenity")) {
        runZenity(*zenity, std::move(done));
        return;
    }
    openPrompt(std::move(done));
#endif
}

#ifndef _WIN32
void FolderPicker::runZenity(const std::string& zenity, Done done) {
    std::lock_guard lock(_mutex);
    // After stop, a pick is dropped and its callback is never called.
    if (_stopping) return;
    joinFinished();
    // std::list keeps the job's address stable while other jobs are added or erased; the thread
    // depends on this because it captures &job.
    Job& job = _jobs.emplace_back();
    job.thread = std::thread([this, &job, zenity, done = std::move(done)]() mutable {
        std::string output;
        int status = runCapture({zenity, "--file-selection", "--directory"}, &output,
                                [this, &job](pid_t pid) {
                                    std::lock_guard lock(_mutex);
                                    job.child = pid;
                                });
        {
            std::lock_guard lock(_mutex);
            job.finished = true;
            _ended.notify_all();
            // Once stopping has begun, the result is dropped rather than posted to the UI thread.
            if (_stopping) return;
        }
        // Trailing line breaks are trimmed from the printed path.
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
            output.pop_back();
        asio::post(_ui, [this, status, output, done = std::move(done)]() mutable {
            // Exit status 0 with a path is a choice. Status 0 without a path, or status 1, counts
            // as a cancel. Any other status, including -1 from a failed spawn, falls back to the
            // in-window prompt.
            if (status == 0 && !output.empty()) {
                done(output);
            } else if (status == 0 || status == 1) {
                done(std::nullopt);  // the user cancelled
            } else {
                _log(true, "folder picker (zenity) failed with status " + std::to_string(status) +
                               "; asking in the window instead");
                openPrompt(std::move(done));
            }
        });
    });
}

#endif

void FolderPicker::openPrompt(Done done) {
    if (_prompt) {
        // One prompt at a time: the earlier request counts as cancelled.
        auto previous = std::move(_prompt->done);
        _prompt.reset();
        previous(std::nullopt);
    }
    std::error_code ec;
    // The field starts out holding the working directory, or empty if that cannot be read.
    _prompt = Prompt{pathToUtf8(std::filesystem::current_path(ec)), std::move(done)};
    // A frame is requested so the prompt appears without waiting for input.
    if (_requestFrame) _requestFrame();
}

void FolderPicker::drawPrompt() {
    if (!_prompt) return;
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0x60));
    ImGui::Begin(
        "##orvel_folder_prompt", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();
    const float width = std::min(io.DisplaySize.x - ui::px(40), ui::px(560));
    const float height = ui::px(170);
    ImVec2 min((io.DisplaySize.x - width) / 2, (io.DisplaySize.y - height) / 2);
    ImGui::SetCursorScreenPos(min);
    ui::beginCard("##orvel_folder_prompt_card", ImVec2(width, height), 20);
    ImGui::PushFont(ui::font(FontRole::displayLarge));
    ImGui::TextUnformatted("Folder");
    ImGui::PopFont();
    ImGui::Spacing();
    // Keyboard focus moves to the field only on the prompt's first frame, so later clicks
    // elsewhere are not overridden.
    if (!_prompt->focused) {
        ImGui::SetKeyboardFocusHere();
        _prompt->focused = true;
    }
    ImGui::SetNextItemWidth(-1);
    bool enter = ImGui::InputText("##path", &_prompt->path, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::Spacing();
    bool cancel = ui::symbolButton(icons::close, "Cancel");
    ImGui::SameLine();
    bool ok = ui::symbolButton(icons::check, "OK", true, true) || enter;
    ui::endCard();
    ImGui::End();
    // The prompt is moved out and cleared before done is posted, and an empty path counts as a
    // cancel. Posting runs done after this frame's drawing rather than in the middle of it.
    if (ok || cancel) {
        auto prompt = std::move(*_prompt);
        _prompt.reset();
        std::optional<std::string> result;
        if (ok && !prompt.path.empty()) result = prompt.path;
        asio::post(_ui, [done = std::move(prompt.done), result] { done(result); });
    }
}

}  // namespace orvel::engine
