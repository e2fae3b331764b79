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
#include <filesystem>

#include "core/paths.h"
#include "orvel/widgets.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace orvel::engine {

#ifndef _WIN32
int runCapture(const std::vector<std::string>& argv, std::string* output,
               const std::function<void(pid_t)>& started) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    if (started) started(pid);
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output->append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

FolderPicker::FolderPicker(asio::io_context& ui, Log log, std::function<void()> requestFrame)
    : _ui(ui), _log(std::move(log)), _requestFrame(std::move(requestFrame)) {}

FolderPicker::~FolderPicker() { stop(); }

void FolderPicker::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
#ifdef _WIN32
        for (unsigned long thread : _dialogThreads)
            ::EnumThreadWindows(
                thread,
                [](HWND window, LPARAM) -> BOOL {
                    ::PostMessageW(window, WM_CLOSE, 0, 0);
                    return TRUE;
                },
                0);
#else
        for (pid_t child : _children) ::kill(child, SIGTERM);
#endif
        threads.swap(_threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    _prompt.reset();
}

void FolderPicker::pick(Done done) {
#ifdef _WIN32
    runDialog(std::move(done));
#else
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
    if (_stopping) return;
    _threads.emplace_back([this, zenity, done = std::move(done)]() mutable {
        std::string output;
        int status = runCapture({zenity, "--file-selection", "--directory"}, &output, [this](pid_t pid) {
            std::lock_guard lock(_mutex);
            _children.push_back(pid);
        });
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
        }
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        asio::post(_ui, [this, status, output, done = std::move(done)]() mutable {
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
    _prompt = Prompt{pathToUtf8(std::filesystem::current_path(ec)), std::move(done)};
    if (_requestFrame) _requestFrame();
}

void FolderPicker::drawPrompt() {
    if (!_prompt) return;
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0x60));
    ImGui::Begin("##orvel_folder_prompt", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings);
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
    if (ok || cancel) {
        auto prompt = std::move(*_prompt);
        _prompt.reset();
        std::optional<std::string> result;
        if (ok && !prompt.path.empty()) result = prompt.path;
        asio::post(_ui, [done = std::move(prompt.done), result] { done(result); });
    }
}

}  // namespace orvel::engine
