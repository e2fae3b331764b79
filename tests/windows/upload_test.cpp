// orvel-upload.exe under wine against the Linux simulators: a batch whose folder and files have
// Chinese names arrives on the device byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e_support.h"

namespace win_e2e {
namespace {

// Starts the Linux device and management simulators through the Unix side of wine, with a token
// that maps code 135790 to the device at 127.0.5.2. The test then writes four files with Chinese
// names, runs orvel-upload.exe against the management server chosen by ORVEL_HOST_AUTO, and reads
// its JSON receipt. Each delivered file must match its source byte for byte, and the set of
// delivered sources must equal the set written. TearDown kills both simulators through their pid
// files. fromUtf8 goes through u8string so the bytes are read as UTF-8 rather than the narrow code
// page.
fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Fills the file with xorshift32 output, one low byte per step, so each seed gives fixed, distinct
// content; parent folders are created first.
void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = char(x);
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

class ChineseUploadTest : public testing::Test {
  protected:
    void SetUp() override {
        // Z: is the drive that wine's default setup maps onto the Unix root.
        sim = fs::path(L"Z:") / fromUtf8(ORVEL_LINUX_SIM);
        if (!fs::exists(sim))
            GTEST_SKIP() << "the Linux simulator " << ORVEL_LINUX_SIM
                         << " is not built; `make test` builds the linux preset first";
        dir = sandbox("ChineseUpload");
        const std::string d = unixPath(dir);
        const std::string s = ORVEL_LINUX_SIM;
        // Both simulators run in the background with output in logs and their pids saved for
        // TearDown; the mgmt token binds kCode to the device address.
        const auto started =
            runUnixAndWait("cd '" + d + "'\n'" + s + "' device --listen 127.0.5.2 --out '" + d +
                               "/device-files' > device.log 2>&1 &\necho $! > device.pid\n'" + s +
                               "' mgmt --listen 127.0.5.1 --token '" + kCode +
                               "=WIN-E2E-DEVICE@127.0.5.2' > mgmt.log 2>&1 &\necho $! > mgmt.pid",
                           dir);
        ASSERT_EQ(started, 0);
        // Set only after the launch succeeded, so TearDown never runs kill without pid files.
        simsStarted = true;
        // Each simulator prints a "listening" line once its socket is open; uploading before that
        // would fail to connect.
        for (const char* log : {"device.log", "mgmt.log"})
            ASSERT_TRUE(waitFor([&] {
                return readText(dir / log).find("listening") != std::string::npos;
            })) << log
                << ": " << readText(dir / log);
    }

    void TearDown() override {
        if (simsStarted)
            runUnixAndWait("cd '" + unixPath(dir) + "'\nkill $(cat device.pid) $(cat mgmt.pid)",
                           dir);
    }

    // Exactly six characters, which the command line below relies on when it copies kCode + 6.
    static constexpr const char* kCode = "135790";
    fs::path sim, dir;
    bool simsStarted = false;
};

TEST_F(ChineseUploadTest, BatchWithChineseNamesArrivesByteIdentical) {
    const fs::path batch = dir / L"批次";
    struct Source {
        const wchar_t* path;
        std::size_t size;
    } const sources[] = {
        {L"images\\照片_1.jpg", 300000},  // three chunks and a bit
        {L"thumb\\照片_1.jpg", 20000},
        {L"images\\照片_2.jpg", 131072},  // exactly one chunk
        {L"thumb\\照片_2.jpg", 1},
    };
    unsigned seed = 1;
    std::set<fs::path> expected;
    for (const Source& s : sources) {
        writeBytes(batch / s.path, s.size, seed++);
        // weakly_canonical normalises separators and form, so these paths compare equal to the
        // receipt's source paths.
        expected.insert(fs::weakly_canonical(batch / s.path));
    }
    // Adds the empty videos folder next to the two filled ones.
    for (const wchar_t* sub : {L"images", L"videos", L"thumb"}) fs::create_directories(batch / sub);

    const fs::path exe = binDir() / "orvel-upload.exe";
    const fs::path receipt = dir / "receipt.json";
    Process upload = Process::start(
        L"\"" + exe.wstring() + L"\" --code " + std::wstring(kCode, kCode + 6) + L" --folder \"" +
            batch.wstring() + L"\" --receipt \"" + receipt.wstring() + L"\"",
        dir, {{L"ORVEL_HOST_AUTO", L"127.0.5.1"}}, dir / "upload.txt");
    ASSERT_TRUE(upload.started());
    const auto code = upload.wait(120s);
    ASSERT_TRUE(code.has_value()) << "orvel-upload.exe did not finish";
    ASSERT_EQ(*code, 0u) << readText(dir / "upload.txt");

    const auto document = nlohmann::json::parse(readText(receipt));
    std::set<fs::path> delivered;
    for (const auto& asset : document.at("assets")) {
        for (const auto& file : asset.at("files")) {
            const fs::path source = fromUtf8(file.at("source").get<std::string>());
            // The device simulator stores each file under its kind folder with the name the
            // receipt gives it.
            const fs::path stored = dir / "device-files" / file.at("kind").get<std::string>() /
                                    fromUtf8(file.at("deviceName").get<std::string>());
            EXPECT_EQ(file.at("status"), "delivered") << source;
            ASSERT_TRUE(fs::exists(stored)) << stored;
            EXPECT_TRUE(readText(source) == readText(stored))
                << source << " differs from " << stored;
            delivered.insert(fs::weakly_canonical(source));
        }
    }
    // Equality means every written file was delivered and nothing else was.
    EXPECT_EQ(delivered, expected);
}

}  // namespace
}  // namespace win_e2e
