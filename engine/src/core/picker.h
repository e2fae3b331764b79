// The folder picker: zenity's directory chooser when it is installed, otherwise a path prompt
// drawn in the window.
#pragma once

#include <sys/types.h>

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

private:
    struct Prompt {
        std::string path;
        Done done;
        bool focused = false;
    };
    void runZenity(const std::string& zenity, Done done);
    void openPrompt(Done done);

    asio::io_context& _ui;
    Log _log;
    std::function<void()> _requestFrame;
    std::optional<Prompt> _prompt;  // UI thread
    std::mutex _mutex;
    std::vector<std::thread> _threads;
    std::vector<pid_t> _children;
    bool _stopping = false;
};

// Runs `argv` (no shell) and returns its standard output and exit status; -1 when it could not
// start. `started` receives the child's pid.
int runCapture(const std::vector<std::string>& argv, std::string* output,
               const std::function<void(pid_t)>& started);

}  // namespace orvel::engine
