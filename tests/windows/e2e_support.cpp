/*
 * Support code for Windows end-to-end tests that also reach the Unix host. It offers bounded
 * polling, paths derived from the test binary, fresh sandbox folders, owned child processes with
 * an edited environment, and shell scripts run through /bin/sh. runUnix writes a script that
 * leaves a status marker file, and runUnixAndWait polls for that marker with waitFor. importShot
 * builds on that to capture the screen with `import` and parse the PPM into a Screenshot.
 * windowsOf finds a process's windows, which the folder-dialog helpers use to find, fill and
 * confirm a dialog.
 */
#include "e2e_support.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace win_e2e {

// Calls done every 20 ms until limit passes, then once more, so a condition that turned true
// during the last sleep still counts; a zero limit gives exactly one check.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);  // polling interval of a bounded wait
    }
    return done();
}

// n is the count of characters written, so the string is built without relying on a terminator;
// longer paths are cut at MAX_PATH.
fs::path binDir() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, n)).parent_path();
}

// Only a Z: drive prefix is dropped, e.g. Z:\tmp\a becomes /tmp/a, while C:\x becomes C:/x.
std::string unixPath(const fs::path& path) {
    std::u8string text = fs::absolute(path).u8string();
    if (text.size() >= 2 && (text[0] == u8'Z' || text[0] == u8'z') && text[1] == u8':')
        text.erase(0, 2);
    for (auto& c : text)
        if (c == u8'\\') c = u8'/';
    return std::string(text.begin(), text.end());
}

// Binary mode keeps bytes untranslated; a missing file yields an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The folder is <binDir parent>/win_e2e/name; earlier contents are removed with errors ignored,
// while a failed create throws.
fs::path sandbox(const std::string& name) {
    const fs::path dir = binDir().parent_path() / "win_e2e" / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

// The source is left with a null handle, so its destructor does nothing.
Process::Process(Process&& other) noexcept
    : _process(std::exchange(other._process, nullptr)), _id(other._id) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Running the destructor first kills and closes any process this object still owns before
        // taking over the other's.
        this->~Process();
        _process = std::exchange(other._process, nullptr);
        _id = other._id;
    }
    return *this;
}

// A zero-timeout wait returning WAIT_TIMEOUT means still running; it is then killed with exit code
// 255, given up to 5 s to end, and closed.
Process::~Process() {
    if (!_process) return;
    if (::WaitForSingleObject(_process, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(_process, 255);
        ::WaitForSingleObject(_process, 5000);
    }
    ::CloseHandle(_process);
}

// On failure the returned Process holds a null handle, so wait returns nullopt.
Process Process::start(const std::wstring& commandLine, const fs::path& directory,
                       const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                       const fs::path& errFile) {
    // The environment block: ours, with the overrides replacing or adding entries.
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        // The block is a list of null-terminated strings closed by an empty one; p steps past each
        // terminator.
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : environment) {
        // Matches the "name=" prefix case-insensitively, so an override of Path removes
        // "PATH=..."; the new entry is then appended.
        std::erase_if(entries, [&](const std::wstring& e) {
            return _wcsnicmp(e.c_str(), (name + L"=").c_str(), name.size() + 1) == 0;
        });
        entries.push_back(name + L"=" + value);
    }
    std::wstring block;
    for (const auto& e : entries) block += e + L'\0';
    // The extra terminator closes the double-null-terminated block.
    block += L'\0';

    // Inheritable so the child can write to the error file's handle.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = INVALID_HANDLE_VALUE;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // stdout and stderr both go to errFile, truncated by CREATE_ALWAYS; stdin is null.
    if (!errFile.empty()) {
        err = ::CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = err;
        startup.hStdError = err;
    }
    std::wstring command = commandLine;
    PROCESS_INFORMATION info{};
    Process process;
    // Handles are inherited only when the error file opened; command is a copy because
    // CreateProcessW may modify its buffer.
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, err != INVALID_HANDLE_VALUE,
                         CREATE_UNICODE_ENVIRONMENT, block.data(), directory.c_str(), &startup,
                         &info)) {
        ::CloseHandle(info.hThread);
        process._process = info.hProcess;
        process._id = info.dwProcessId;
    }
    // The child holds its own inherited handle, so the parent's copy is closed here.
    if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
    return process;
}

// Also nullopt when the wait fails; limit is cast to DWORD milliseconds.
std::optional<DWORD> Process::wait(std::chrono::milliseconds limit) {
    if (!_process || ::WaitForSingleObject(_process, DWORD(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(_process, &code);
    return code;
}

// The script runs in a subshell with set -e; its status goes to marker.tmp and is then renamed, so
// the marker appears only once its content is complete.
void runUnix(const std::string& script, const fs::path& marker) {
    const fs::path file = fs::path(marker).concat(L".sh");
    const std::string m = unixPath(marker);
    {
        std::ofstream out(file, std::ios::binary);
        out << "(\nset -e\n"
            << script << "\n)\necho $? > '" << m << ".tmp'\nmv '" << m << ".tmp' '" << m << "'\n";
    }
    std::wstring command = L"/bin/sh " + fs::path(unixPath(file)).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // wine hands a Linux program to the system; it gives back no handle worth waiting on.
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &info)) {
        if (info.hThread) ::CloseHandle(info.hThread);
        if (info.hProcess) ::CloseHandle(info.hProcess);
    }
}

std::optional<int> runUnixAndWait(const std::string& script, const fs::path& workDir,
                                  std::chrono::milliseconds limit) {
    static int counter = 0;
    // The counter makes each call's marker name distinct within the test process.
    const fs::path marker = workDir / ("unix-" + std::to_string(++counter) + ".status");
    std::error_code ec;
    // Removing a stale marker keeps the wait from seeing an earlier run's result.
    fs::remove(marker, ec);
    runUnix(script, marker);
    if (!waitFor([&] { return fs::exists(marker); }, limit)) return std::nullopt;
    // The "0" prefix makes an empty file read as 0 instead of throwing; "1\n" becomes "01\n",
    // which gives 1.
    return std::stoi("0" + readText(marker));
}

// Keeps top-level windows owned by processId whose class name matches exactly; names are read into
// 128 characters.
std::vector<HWND> windowsOf(DWORD processId, const wchar_t* className) {
    struct Search {
        DWORD processId;
        const wchar_t* className;
        std::vector<HWND> found;
    } search{processId, className, {}};
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t name[128] = {};
            ::GetClassNameW(window, name, 128);
            if (owner == s->processId && wcscmp(name, s->className) == 0)
                s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

unsigned Screenshot::pixel(int x, int y) const {
    // 0xFFFFFFFF is out of reach of real pixels, which fit in 24 bits.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFFu;
    // Rows are width*3 bytes: with width 10, pixel (2,1) starts at (10+2)*3 = 36.
    const unsigned char* p = rgb.data() + (std::size_t(y) * width + x) * 3;
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
}

namespace {

// `import` with the given options into a fresh PPM file, read back.
std::optional<Screenshot> importShot(const fs::path& workDir, const std::string& options) {
    static int counter = 0;
    const fs::path file = workDir / ("screen-" + std::to_string(++counter) + ".ppm");
    const auto status = runUnixAndWait(
        "import -window root " + options + " -depth 8 '" + unixPath(file) + "'", workDir);
    if (!status || *status != 0) return std::nullopt;
    // Binary PPM: "P6", width, height, maximum value, one whitespace, then RGB rows.
    const std::string data = readText(file);
    std::istringstream header(data);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    header >> magic >> width >> height >> maximum;
    if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255) return std::nullopt;
    // The +1 skips the single whitespace after the maximum value.
    const std::size_t offset = std::size_t(header.tellg()) + 1;
    const std::size_t size = std::size_t(width) * height * 3;
    std::error_code ec;
    fs::remove(file, ec);  // a test polls many: the disk keeps none
    // A truncated file fails here, after its removal.
    if (data.size() < offset + size) return std::nullopt;
    Screenshot shot;
    shot.width = width;
    shot.height = height;
    shot.rgb.assign(data.begin() + std::ptrdiff_t(offset),
                    data.begin() + std::ptrdiff_t(offset + size));
    return shot;
}

}  // namespace

std::optional<Screenshot> takeScreenshot(const fs::path& workDir) {
    return importShot(workDir, "");
}

std::optional<Screenshot> takeScreenshot(const fs::path& workDir, HWND window,
                                         const fs::path& keepAs) {
    // The client size and screen origin give geometry WxH+X+Y, e.g. 640x480 at 100,50 gives "-crop
    // 640x480+100+50 +repage".
    RECT client{};
    if (!::GetClientRect(window, &client) || client.right <= 0 || client.bottom <= 0)
        return std::nullopt;
    POINT origin{0, 0};
    ::ClientToScreen(window, &origin);
    const std::string crop = "-crop " + std::to_string(client.right) + "x" +
                             std::to_string(client.bottom) + "+" + std::to_string(origin.x) + "+" +
                             std::to_string(origin.y) + " +repage";
    auto shot = importShot(workDir, crop);
    // The PNG capture's status is not checked, and it does not affect the returned shot.
    if (shot && !keepAs.empty()) {
        // Taken again as PNG: the PPM files are for the test, this one is for reading.
        runUnixAndWait("import -window root " + crop + " '" + unixPath(keepAs) + "'", workDir);
    }
    return shot;
}

// #32770 is the dialog window class; if several are visible, the last one enumerated wins. Returns
// null on timeout.
HWND waitForFolderDialog(DWORD processId, std::chrono::milliseconds limit) {
    HWND dialog = nullptr;
    waitFor(
        [&] {
            for (HWND w : windowsOf(processId, L"#32770"))
                if (::IsWindowVisible(w)) dialog = w;
            return dialog != nullptr;
        },
        limit);
    return dialog;
}

// Finds a visible Edit anywhere below the dialog, stopping at the first one by returning FALSE.
bool answerFolderDialog(HWND dialog, const fs::path& folder) {
    HWND field = nullptr;
    ::EnumChildWindows(
        dialog,
        [](HWND child, LPARAM found) -> BOOL {
            wchar_t name[32] = {};
            ::GetClassNameW(child, name, 32);
            if (_wcsicmp(name, L"Edit") != 0 || !::IsWindowVisible(child)) return TRUE;
            *reinterpret_cast<HWND*>(found) = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&field));
    if (!field) return false;
    // WM_SETTEXT returns nonzero on success; OK is then posted, so this call does not wait for the
    // dialog to close.
    if (!::SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str())))
        return false;
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
    return true;
}

}  // namespace win_e2e
