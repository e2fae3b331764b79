// The folder picker: the shell's folder dialog on Windows; on Linux zenity's directory chooser
// when it is installed, otherwise a path prompt drawn in the window.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // Any thread: closes open dialogs and waits for their threads. Answers still on their way are
    // dropped. The in-window prompt belongs to the UI thread and goes with the picker.
    void stop();
    // The window the system dialog belongs to (Windows: an HWND of the view); null for none.
    void setOwner(void* nativeWindow) { _owner = nativeWindow; }

    // Dialogs whose thread is still held, and the children (Linux) or dialog threads (Windows)
    // that stop() would signal right now.
    std::size_t threadsHeld();
    std::size_t childrenTracked();

  private:
    struct Prompt {
        std::string path;
        Done done;
        bool focused = false;
    };
    // One system dialog: its thread and, while it shows, whom to signal to close it. The id is
    // forgotten before the dialog's process is reaped (or its thread ends), so a reused id of
    // someone else is never signalled.
    struct Job {
        std::thread thread;
#ifdef _WIN32
        unsigned long dialogThread = 0;
#else
        pid_t child = 0;
#endif
        bool finished = false;
    };
#ifdef _WIN32
    void runDialog(Done done);
#else
    void runZenity(const std::string& zenity, Done done);
#endif
    void openPrompt(Done done);
    // Under _mutex: joins the threads that have ended.
    void joinFinished();

    asio::io_context& _ui;
    Log _log;
    std::function<void()> _requestFrame;
    std::optional<Prompt> _prompt;  // UI thread
    std::mutex _mutex;
    std::condition_variable _ended;  // a job finished
    std::list<Job> _jobs;
    bool _stopping = false;
    void* _owner = nullptr;
};

#ifndef _WIN32
// Runs `argv` (no shell) with default signal handling and returns its standard output (the first
// `maxOutput` bytes) and exit status; -1 when it could not start. `track` receives the child's pid
// once it runs, and 0 just before the child is reaped: from then on the pid may belong to
// another process.
int runCapture(const std::vector<std::string>& argv, std::string* output,
               const std::function<void(pid_t)>& track, std::size_t maxOutput = 64 * 1024);
#endif

}  // namespace orvel::engine
