// What the desktop around the window shows of an upload: the batch's percentage in the window's
// title, the taskbar button's bar, the machine kept awake while bytes move, and a flash of the
// button when a batch ends behind other windows. Fed by the screen's state; talks to the window
// only through PageHost, so the tests record it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "app/pages/page_host.h"

namespace orvel {

// The window's own title, and with a batch under way "orvel — 42%".
inline constexpr const char* kWindowTitle = "orvel";
std::string progressTitle(int percent);

// No new byte for this long: the link is being made again (or the device is slow); the taskbar
// shows the bar held.
constexpr std::chrono::seconds kPausedAfter{5};

// A file:// URL of an absolute path, every byte outside the unreserved set and the separators
// percent-encoded (spaces, '#', '%', '?', non-ASCII), so an opener takes it as one path.
std::string fileUrl(const std::filesystem::path& path);

class DesktopProgress {
  public:
    enum class End {
        complete,  // every asset delivered or left out by the folder check
        failed,    // something was not delivered: a failure, a stall, a refusal
        left,      // the user disconnected or closed the window
    };

    explicit DesktopProgress(PageHost& host) : _host(host) {}
    ~DesktopProgress();
    DesktopProgress(const DesktopProgress&) = delete;
    DesktopProgress& operator=(const DesktopProgress&) = delete;

    // A session starts: the machine stays awake until it ends.
    void begin();
    // Where the batch stands (0 to 1); `paused` while no new byte comes. Only a change of the
    // whole percent (or of the state) reaches the window.
    void update(double fraction, bool paused);
    // A file was given up: the bar shows the error for the rest of the session.
    void fileFailed();
    // The session is over, whichever way; nothing happens when none runs.
    void end(End how);
    bool active() const { return _active; }

  private:
    void show();

    PageHost& _host;
    bool _active = false;
    bool _failed = false;
    bool _paused = false;
    int _percent = -1;  // what the title shows; -1: the bare title
    TaskbarState _shownState = TaskbarState::none;
    int _shownPercent = -1;
};

}  // namespace orvel
