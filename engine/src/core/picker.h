// The folder picker: the shell's folder dialog on Windows; on Linux zenity's directory chooser
// when it is installed, otherwise a path prompt drawn in the window.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvel::engine {

class FolderPicker {
public:
    using Done = std::function<void(std::optional<std::string>)>;
    using Log = std::function<void(bool isError, const std::string&)>;

    FolderPicker(asio::io_context& ui, Log log, std::function<void()> requestFrame);
    ~FolderPicker();

    // UI thread. A second call while one is open cancels nothing: it waits for its own answer.
    void pick(Done done);
    // UI thread, inside a frame: the in-window prompt, when one is open.
    void drawPrompt();
    bool promptOpen() const { return _prompt.has_value(); }
    void stop();
    // The window the system dialog belongs to (Windows: an HWND of the view); null for none.
    void setOwner(void* nativeWindow) { _owner = nativeWindow; }

private:
    struct Prompt {
        std::string path;
        Done done;
        bool focused = false;
    };
#ifdef _WIN32
    void runDialog(Done done);
#else
    void runZenity(const std::string& zenity, Done done);
#endif
    void openPrompt(Done done);

    asio::io_context& _ui;
    Log _log;
    std::function<void()> _requestFrame;
    std::optional<Prompt> _prompt;  // UI thread
    std::mutex _mutex;
    std::vector<std::thread> _threads;
#ifdef _WIN32
    std::vector<unsigned long> _dialogThreads;  // threads showing a dialog, closed on stop
#else
    std::vector<pid_t> _children;
#endif
    bool _stopping = false;
    void* _owner = nullptr;
};

#ifndef _WIN32
// Runs `argv` (no shell) and returns its standard output and exit status; -1 when it could not
// start. `started` receives the child's pid.
int runCapture(const std::vector<std::string>& argv, std::string* output,
               const std::function<void(pid_t)>& started);
#endif

}  // namespace orvel::engine
