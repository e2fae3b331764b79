// The shell's folder dialog. It runs modal on a thread of its own (with its own COM apartment),
// so the UI thread keeps building frames and the view keeps presenting them while it is open.
#include <windows.h>
// After windows.h, which they need.
#include <shobjidl.h>

#include <asio/post.hpp>
#include <cstdio>

#include "core/paths.h"
#include "core/picker.h"

namespace orvel::engine {
namespace {

// Cancelling is not a failure: it gives failed false and no path, while failed carries the HRESULT
// of the step that went wrong.
struct DialogResult {
    bool failed = false;
    HRESULT error = S_OK;
    std::optional<std::string> path;
};

// Expects COM to be initialised on the calling thread; Show blocks until the user closes the
// dialog.
DialogResult showFolderDialog(HWND owner) {
    DialogResult result;
    IFileOpenDialog* dialog = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&dialog));
    if (FAILED(hr)) return {true, hr, std::nullopt};
    DWORD options = 0;
    dialog->GetOptions(&options);
    // Keeps the dialog's default options and adds folder picking, file-system paths only, and an
    // existing path.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    hr = dialog->Show(owner);
    if (SUCCEEDED(hr)) {
        IShellItem* item = nullptr;
        hr = dialog->GetResult(&item);
        if (SUCCEEDED(hr)) {
            wchar_t* path = nullptr;
            hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
            if (SUCCEEDED(hr)) {
                // The shell allocates the wide string with the COM task allocator, so it is
                // released with CoTaskMemFree after conversion.
                result.path = wideToUtf8(path);
                ::CoTaskMemFree(path);
            }
            item->Release();
        }
        // hr holds the last step that ran, so a failure of GetResult or GetDisplayName turns the
        // whole result into a failure.
        if (FAILED(hr)) result = {true, hr, std::nullopt};
    } else if (hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        result = {true, hr, std::nullopt};
    }
    dialog->Release();
    return result;
}

}  // namespace

void FolderPicker::runDialog(Done done) {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    joinFinished();
    // The root ancestor of the view's handle owns the dialog, so the dialog is modal to the
    // top-level window.
    HWND owner = _owner ? ::GetAncestor(static_cast<HWND>(_owner), GA_ROOT) : nullptr;
    // std::list never moves its elements when others are added, so the reference the thread
    // captures stays valid while the job is held.
    Job& job = _jobs.emplace_back();
    job.thread = std::thread([this, &job, owner, done = std::move(done)]() mutable {
        {
            // The dialog thread blocks here until runDialog releases _mutex, so job.thread has
            // been assigned before the thread touches the job.
            std::lock_guard lock(_mutex);
            if (_stopping) {
                job.finished = true;
                _ended.notify_all();
                return;
            }
            // Recorded so that stop() has a thread to signal while the dialog is showing.
            job.dialogThread = ::GetCurrentThreadId();
        }
        const HRESULT com =
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        DialogResult result = showFolderDialog(owner);
        // CoUninitialize runs only when CoInitializeEx succeeded, which keeps the two calls
        // paired.
        if (SUCCEEDED(com)) ::CoUninitialize();
        {
            // Forgotten while this thread still runs, so its id is never someone else's.
            std::lock_guard lock(_mutex);
            job.dialogThread = 0;
            job.finished = true;
            _ended.notify_all();
            // During stop the answer is dropped and done is never called.
            if (_stopping) return;
        }
        // done runs on the UI thread. On failure the error is logged as 0x followed by eight hex
        // digits, and the in-window prompt takes over the same callback.
        asio::post(_ui, [this, result, done = std::move(done)]() mutable {
            if (!result.failed) {
                done(result.path);
                return;
            }
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result.error));
            _log(true,
                 std::string("folder dialog failed (") + code + "); asking in the window instead");
            openPrompt(std::move(done));
        });
    });
}

}  // namespace orvel::engine
