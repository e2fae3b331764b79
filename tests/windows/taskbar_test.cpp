// The taskbar button through upload sessions: what the screen's desktop progress asks for, routed
// as the window routes it, reaches the shell as this sequence of calls (recorded: wine's shell
// takes them but shows nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pages/desktop_progress.h"
#include "platform/taskbar_win32.h"

namespace orvel::test {
namespace {

using engine::TaskbarButton;
using engine::TaskbarShell;
using Calls = std::vector<std::string>;

// A recording shell turns every taskbar call into a line in a shared `Calls` vector. `WindowHost`
// forwards the page host's taskbar requests to a `TaskbarButton` for one fake window. The test
// drives a `DesktopProgress` through scripted steps and compares each step's lines with those
// expected. `inFront` and `refuse` are held by reference, so a step can change them between calls.
// kWindow is an arbitrary handle value that no call dereferences, and every recorded call must
// carry it.
const HWND kWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x4242));

// Records instead of talking to the shell; `refuse` counts down the state calls that must fail.
class RecordingShell : public TaskbarShell {
  public:
    explicit RecordingShell(Calls& calls, bool& inFront, int& refuse)
        : _calls(calls), _inFront(inFront), _refuse(refuse) {}
    // Any flag other than the four named ones is recorded as "?".
    HRESULT setProgressState(HWND window, TBPFLAG state) override {
        EXPECT_EQ(window, kWindow);
        const char* name = state == TBPF_NOPROGRESS ? "none"
                           : state == TBPF_NORMAL   ? "normal"
                           : state == TBPF_PAUSED   ? "paused"
                           : state == TBPF_ERROR    ? "error"
                                                    : "?";
        // Each refused call uses up one refusal, is recorded with the suffix "refused", and
        // returns E_FAIL so the button sees a failure.
        if (_refuse > 0) {
            --_refuse;
            _calls.push_back(std::string("state ") + name + " refused");
            return E_FAIL;
        }
        _calls.push_back(std::string("state ") + name);
        return S_OK;
    }
    HRESULT setProgressValue(HWND window, ULONGLONG done, ULONGLONG total) override {
        EXPECT_EQ(window, kWindow);
        _calls.push_back("value " + std::to_string(done) + "/" + std::to_string(total));
        return S_OK;
    }
    // Ignores the window and reports whatever the test last set.
    bool inFront(HWND) override { return _inFront; }
    void flash(HWND window) override {
        EXPECT_EQ(window, kWindow);
        _calls.push_back("flash");
    }

  private:
    Calls& _calls;
    bool& _inFront;
    int& _refuse;
};

// The screen's host as the window makes it: the taskbar calls go to the view's button.
class WindowHost : public PageHost {
  public:
    explicit WindowHost(TaskbarButton& button) : _button(button) {}
    void showMessageBar(const std::string&, std::chrono::milliseconds) override {}
    void dismissMessageBar() override {}
    void showDialog(const std::string&, const std::string&, const std::string&) override {}
    void pickFolder(std::function<void(std::optional<std::string>)>) override {}
    void redraw() override {}
    void addGlyphs(const std::string&) override {}
    void setTaskbarProgress(TaskbarState state, double fraction) override {
        // Indexed by the integer value of TaskbarState, so that enum's values 0..3 must run in
        // this order: none, normal, paused, error.
        static constexpr TaskbarProgress kShown[] = {TaskbarProgress::none, TaskbarProgress::normal,
                                                     TaskbarProgress::paused,
                                                     TaskbarProgress::error};
        _button.show(kWindow, kShown[static_cast<int>(state)], fraction);
    }
    void requestAttention() override { _button.requestAttention(kWindow); }

  private:
    TaskbarButton& _button;
};

// Values reach the shell per thousand: 0.10 becomes 100/1000. Going from 0.10 to 0.104 yields no
// call at all, so small changes are dropped before they reach the shell. After a refused state no
// value follows, and the next update asks for the state again.
TEST(TaskbarTest, SessionsReachTheShellAsProgressStatesAndAFlash) {
    Calls calls;
    bool inFront = true;
    int refuse = 0;
    TaskbarButton button(std::make_unique<RecordingShell>(calls, inFront, refuse));
    WindowHost host(button);
    DesktopProgress desk(host);
    using End = DesktopProgress::End;
    struct Step {
        const char* what;
        std::function<void()> act;
        Calls calls;
    };
    const Step steps[] = {
        {"a session begins", [&] { desk.begin(); }, {"state normal", "value 0/1000"}},
        {"10%", [&] { desk.update(0.10, false); }, {"value 100/1000"}},
        {"still 10%", [&] { desk.update(0.104, false); }, {}},
        {"no new byte for a while",
         [&] { desk.update(0.50, true); },
         {"state paused", "value 500/1000"}},
        {"bytes again", [&] { desk.update(0.60, false); }, {"state normal", "value 600/1000"}},
        {"a file failed", [&] { desk.fileFailed(); }, {"state error", "value 600/1000"}},
        {"the batch fails with the window in front", [&] { desk.end(End::failed); }, {}},
        {"the next session clears the error",
         [&] { desk.begin(); },
         {"state normal", "value 0/1000"}},
        {"the shell refuses a state once",
         [&] {
             refuse = 1;
             desk.update(0.2, true);
         },
         {"state paused refused"}},
        {"and is asked again with the next change",
         [&] { desk.update(0.3, true); },
         {"state paused", "value 300/1000"}},
        {"the whole batch", [&] { desk.update(1.0, false); }, {"state normal", "value 1000/1000"}},
        {"it completes behind other windows",
         [&] {
             inFront = false;
             desk.end(End::complete);
         },
         {"state none", "flash"}},
        {"a session the user leaves does not flash",
         [&] {
             desk.begin();
             desk.end(End::left);
         },
         {"state normal", "value 0/1000", "state none"}},
    };
    for (const auto& s : steps) {
        s.act();
        // std::exchange empties the record, so each step is compared only with its own calls.
        EXPECT_EQ(std::exchange(calls, {}), s.calls) << s.what;
    }
}

}  // namespace
}  // namespace orvel::test
