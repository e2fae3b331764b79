// orvel.exe: sets the process up for the UI engine, opens the window that hosts it and runs the
// message loop until that window is closed. All of the tool's logic lives in the app module.
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include "engine_host_window.h"
#include "utils.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) {
        OpenDebugConsole();
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project(L"data");
    project.entryPointArguments = CollectArguments();

    EngineHostWindow window(project);
    if (!window.Open(L"orvel", LogicalPoint{10, 10}, LogicalSize{1280, 720})) {
        return 1;
    }
    window.SetQuitWhenClosed(true);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    ::CoUninitialize();
    return 0;
}
