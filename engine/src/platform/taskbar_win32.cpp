/*
 * Drives a window's taskbar button, showing progress and flashing it, through a TaskbarShell.
 * SystemTaskbarShell creates the ITaskbarList3 on its first progress call and remembers a failure
 * so creation is not tried again. TaskbarButton keeps the last state and value the shell accepted
 * and sends only changes. A change of state resets the kept value, so the value is sent again
 * after it.
 */
#include "platform/taskbar_win32.h"

#include <algorithm>
#include <cmath>

namespace orvel::engine {
namespace {

TBPFLAG flagOf(TaskbarProgress state) {
    switch (state) {
        case TaskbarProgress::normal:
            return TBPF_NORMAL;
        case TaskbarProgress::paused:
            return TBPF_PAUSED;
        case TaskbarProgress::error:
            return TBPF_ERROR;
        case TaskbarProgress::none:
            // none falls through to TBPF_NOPROGRESS, which removes the bar, as would any value
            // outside the enum.
            break;
    }
    return TBPF_NOPROGRESS;
}

class SystemTaskbarShell final : public TaskbarShell {
  public:
    ~SystemTaskbarShell() override {
        if (_list) _list->Release();
        // Uninitialises only when this object's CoInitializeEx succeeded, which keeps the thread's
        // COM count balanced.
        if (_comOwned) ::CoUninitialize();
    }

    HRESULT setProgressState(HWND window, TBPFLAG state) override {
        const HRESULT ready = list();
        return FAILED(ready) ? ready : _list->SetProgressState(window, state);
    }
    HRESULT setProgressValue(HWND window, ULONGLONG done, ULONGLONG total) override {
        const HRESULT ready = list();
        return FAILED(ready) ? ready : _list->SetProgressValue(window, done, total);
    }
    bool inFront(HWND window) override { return ::GetForegroundWindow() == window; }
    void flash(HWND window) override {
        FLASHWINFO info{};
        info.cbSize = sizeof info;
        info.hwnd = window;
        info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;  // until the window comes to the front
        ::FlashWindowEx(&info);
    }

  private:
    HRESULT list() {
        if (_list) return S_OK;
        if (_failure != S_OK) return _failure;
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        _comOwned = SUCCEEDED(com);  // S_FALSE too: every success is paired with an uninitialise
        // RPC_E_CHANGED_MODE means the thread already runs COM in another apartment model:
        // creation is still tried, but COM is not owned.
        if (FAILED(com) && com != RPC_E_CHANGED_MODE) return _failure = com;
        ITaskbarList3* list = nullptr;
        HRESULT made = ::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_ITaskbarList3, reinterpret_cast<void**>(&list));
        // HrInit must succeed before the list is used; if it fails, the object is released and the
        // failure is remembered like a failed creation.
        if (SUCCEEDED(made)) made = list->HrInit();
        if (FAILED(made)) {
            if (list) list->Release();
            return _failure = made;
        }
        _list = list;
        return S_OK;
    }

    ITaskbarList3* _list = nullptr;
    HRESULT _failure = S_OK;
    bool _comOwned = false;
};

}  // namespace

std::unique_ptr<TaskbarShell> makeSystemTaskbarShell() {
    return std::make_unique<SystemTaskbarShell>();
}

void TaskbarButton::show(HWND window, TaskbarProgress state, double fraction) {
    if (!window) return;
    if (!_stateShown || state != _state) {
        if (FAILED(_shell->setProgressState(window, flagOf(state)))) {
            // Forgetting the state makes the next call send it again, even when it is the same
            // state.
            _stateShown = false;
            return;
        }
        _stateShown = true;
        _state = state;
        _value = ~0ull;  // a new state shows its value anew
    }
    if (state == TaskbarProgress::none) return;  // a value would bring the bar back
    // Out-of-range, NaN or infinite fractions are tamed first: 0.4237 gives lround(423.7) = 424 of
    // 1000, 1.7 clamps to 1000, and NaN counts as 0.
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const auto value = static_cast<ULONGLONG>(std::lround(clamped * double(kSteps)));
    if (value == _value) return;
    // _value changes only when the shell accepts, so a refused value is sent again with the next
    // call even if it is unchanged.
    if (SUCCEEDED(_shell->setProgressValue(window, value, kSteps))) _value = value;
}

void TaskbarButton::requestAttention(HWND window) {
    if (window && !_shell->inFront(window)) _shell->flash(window);
}

}  // namespace orvel::engine
