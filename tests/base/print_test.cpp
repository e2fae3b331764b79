#include "core/base/print.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/base/global.h"
#include "tests/support/sandbox.h"

namespace orvel {
namespace {

std::chrono::system_clock::time_point localMoment(int micros) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::microseconds(micros);
}

TEST(PrintChannel, TimestampHasThreeOrSixFractionDigits) {
    EXPECT_EQ(formatTimestamp(localMoment(42517)), "2024-05-06 09:03:07.042517");
    EXPECT_EQ(formatTimestamp(localMoment(42000)), "2024-05-06 09:03:07.042");
    EXPECT_EQ(formatTimestamp(localMoment(0)), "2024-05-06 09:03:07.000");
    EXPECT_EQ(formatTimestamp(localMoment(999999)), "2024-05-06 09:03:07.999999");
}

TEST(PrintChannel, AppendsEntriesAndKeepsEarlierOnes) {
    test::Sandbox sandbox;
    const auto path = sandbox.dir / "app_log.txt";
    {
        std::ofstream old(path, std::ios::binary);
        old << "earlier run\n";
    }
    ASSERT_TRUE(ensureLogFile());
    logPrint("连接设备===============");
    logPrint("ends with a break\n");
    const std::string log = test::readFile(path);
    ASSERT_TRUE(log.starts_with("earlier run\n"));
    const auto first = log.find('\n') + 1;
    // "<timestamp>: <text>\n", timestamp of 23 or 26 characters.
    const auto colon = log.find(": ", first);
    const auto stampLength = colon - first;
    EXPECT_TRUE(stampLength == 23 || stampLength == 26) << log;
    EXPECT_NE(log.find(": 连接设备===============\n"), std::string::npos);
    EXPECT_TRUE(log.ends_with(": ends with a break\n\n"));
}

TEST(PrintChannel, ErrorEntryLayout) {
    test::Sandbox sandbox;
    logError("Bad state: boom", "#0 main\n#1 start");
    const std::string log = sandbox.log();
    const auto pos = log.find(": ERROR - Bad state: boom\n#0 main\n#1 start\n");
    ASSERT_NE(pos, std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("#1 start\n"));
}

TEST(PrintChannel, CreatesMissingFoldersForTheLog) {
    test::Sandbox sandbox;
    setLogFilePath(sandbox.dir / "a" / "b" / "app_log.txt");
    EXPECT_TRUE(ensureLogFile());
    EXPECT_TRUE(std::filesystem::exists(sandbox.dir / "a" / "b" / "app_log.txt"));
}

TEST(Enumerations, TextFormsAndCodes) {
    EXPECT_EQ(toText(ConnectStatus::connected), "ConnectStatus.connected");
    EXPECT_EQ(toText(UploadStatus::end), "UploadStatus.end");
    EXPECT_EQ(toText(OrvelAssetType::video), "OrvelAssetType.video");
    EXPECT_EQ(assetTypeCode(OrvelAssetType::image), 0);
    EXPECT_EQ(assetTypeCode(OrvelAssetType::thumbImage), 1);
    EXPECT_EQ(assetTypeCode(OrvelAssetType::video), 3);
    EXPECT_EQ(assetTypeDisplayText(OrvelAssetType::thumbImage), "缩略图");
    EXPECT_LT(static_cast<int>(UploadStatus::wait), static_cast<int>(UploadStatus::uploading));
    EXPECT_LT(static_cast<int>(UploadStatus::uploading), static_cast<int>(UploadStatus::end));
}

}  // namespace
}  // namespace orvel
