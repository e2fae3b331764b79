// The taskbar button of the window that holds the view: progress through ITaskbarList3 and a
// flash through FlashWindowEx. The shell's calls sit behind TaskbarShell so the sequence the
// button makes can be recorded (wine's shell takes the calls but shows nothing).
//
// Thread: the one that owns the window (the host's message loop, an STA).
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shobjidl.h>

#include <memory>

#include "orvel/taskbar.h"

namespace orvel::engine {

class TaskbarShell {
  public:
    virtual ~TaskbarShell() = default;
    virtual HRESULT setProgressState(HWND window, TBPFLAG state) = 0;
    virtual HRESULT setProgressValue(HWND window, ULONGLONG done, ULONGLONG total) = 0;
    virtual bool inFront(HWND window) = 0;
    virtual void flash(HWND window) = 0;
};

// The system's shell: the taskbar list is made on first use (COM is set up on this thread when
// the host has not done so) and never again once it could not be.
std::unique_ptr<TaskbarShell> makeSystemTaskbarShell();

class TaskbarButton {
  public:
    // Progress values go to the shell in steps of 1/kSteps.
    static constexpr ULONGLONG kSteps = 1000;

    explicit TaskbarButton(std::unique_ptr<TaskbarShell> shell) : _shell(std::move(shell)) {}

    // Only changes reach the shell; a call the shell refused is made again with the next one.
    void show(HWND window, TaskbarProgress state, double fraction);
    // Flashes the button until the window comes to the front, unless it is in front already.
    void requestAttention(HWND window);

  private:
    std::unique_ptr<TaskbarShell> _shell;
    bool _stateShown = false;
    TaskbarProgress _state = TaskbarProgress::none;
    ULONGLONG _value = ~0ull;  // none shown yet
};

}  // namespace orvel::engine
