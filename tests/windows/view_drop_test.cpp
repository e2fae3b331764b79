// The Win32 view in this process: files dropped on it (WM_DROPFILES, as the shell sends it)
// reach the application module as UTF-8 paths.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "orvel_engine.h"

namespace {

using namespace win_e2e;

// Creates an engine and view controller that load the test app module with the drop scenario and
// an output file. A WM_DROPFILES handle built by makeDrop, holding three paths, is sent to the
// view. The test polls the output until the module reports two drops, destroys the controller,
// then checks the lines it wrote: one log line about a rejected path, then the two valid paths in
// UTF-8, in the order they were dropped. utf8 calls WideCharToMultiByte once for the size and once
// to fill; a result of 0 yields an empty string.
std::string utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(std::size_t(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// The drop handle the shell hands to a window: DROPFILES, then the wide paths, each ended by a
// null, and one more null at the end.
HDROP makeDrop(const std::vector<std::wstring>& paths) {
    // Starts at 1 for the final extra null; paths "ab" and "c" need 3 + 2 + 1 = 6 characters.
    std::size_t chars = 1;
    for (const auto& p : paths) chars += p.size() + 1;
    // GHND memory is zero-filled, so the header fields not set here stay 0.
    HGLOBAL memory = ::GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto* header = static_cast<DROPFILES*>(::GlobalLock(memory));
    // pFiles is the offset from the header to the first path; fWide marks the paths as UTF-16.
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(header) + sizeof(DROPFILES));
    for (const auto& p : paths) {
        std::memcpy(text, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
        text += p.size() + 1;
    }
    *text = L'\0';
    ::GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

TEST(ViewDropTest, DroppedFilesReachTheModuleAsUtf8) {
    const fs::path dir = sandbox("ViewDropTest");
    const fs::path out = dir / "out.txt";
    const std::wstring assets = (binDir() / "data" / "assets").wstring();
    const std::wstring module = (binDir() / "win_test_app" / "app.so").wstring();
    const std::string outArgument = "--out=" + utf8(out.wstring());
    const char* arguments[] = {outArgument.c_str(), "--scenario=drop"};
    OrvelEngineProperties properties{};
    properties.struct_size = sizeof properties;
    properties.assets_path = assets.c_str();
    properties.icu_data_path = L"";
    properties.module_path = module.c_str();
    properties.entry_point_argc = 2;
    properties.entry_point_argv = arguments;
    OrvelViewControllerRef controller =
        OrvelViewControllerCreate(400, 300, OrvelEngineCreate(&properties));
    ASSERT_NE(controller, nullptr);
    HWND view = OrvelViewGetHWND(OrvelViewControllerGetView(controller));
    ASSERT_NE(view, nullptr);
    // Without this extended style the shell would not send drops to the view.
    EXPECT_NE(::GetWindowLongPtrW(view, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0)
        << "the view takes files from the shell";

    const std::wstring folder = L"C:\\dossier_\u00e9_\u6279\u6b21";
    const std::wstring photo = L"Z:\\tmp\\\u7167\u7247 1.jpg";
    // A high surrogate with no low surrogate after it is not valid UTF-16, so this path cannot
    // convert and must be the one left out.
    const std::wstring unpaired = std::wstring(L"bad") + wchar_t(0xD800) + L"half";
    ::SendMessageW(view, WM_DROPFILES, WPARAM(makeDrop({folder, unpaired, photo})), 0);

    std::vector<std::string> lines;
    const bool done = waitFor(
        [&] {
            lines = readLines(out);
            // SendMessageW returns once the view handles the message, but the module writes its
            // lines on its own schedule, hence the polling.
            return std::find(lines.begin(), lines.end(), "drops:2") != lines.end();
        },
        30s);
    // Destroyed before the assertion so a timeout does not leave the engine running.
    OrvelViewControllerDestroy(controller);
    ASSERT_TRUE(done) << "the drop never reached the module";
    std::vector<std::string> dropped;
    // rfind(prefix, 0) == 0 is a starts-with test.
    for (const auto& line : lines)
        if (line.rfind("dropped", 0) == 0 || line.rfind("log:dropped", 0) == 0)
            dropped.push_back(line);
    // The log line comes first, and the two valid paths keep their drop order with the bad one
    // removed.
    const std::vector<std::string> expected = {"log:dropped paths left out (empty or not UTF-8): 1",
                                               "dropped:" + utf8(folder), "dropped:" + utf8(photo)};
    EXPECT_EQ(dropped, expected);
}

}  // namespace
