// The runner's resources, linked into this binary exactly as into orvel.exe, read back through
// the Windows resource and version APIs.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

#pragma pack(push, 2)
// Packed to 2 bytes to match the group icon resource layout. Each entry is then 14 bytes and the
// header 6, so ten entries need at least 6 + 10 × 14 = 146 bytes.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colorCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytesInRes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

// Returns the raw bytes and size of a resource in this executable, or a null pointer and 0 when it
// is absent.
std::pair<const BYTE*, DWORD> resource(LPCWSTR name, LPCWSTR type) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, name, type);
    if (found == nullptr) return {nullptr, 0};
    return {static_cast<const BYTE*>(LockResource(LoadResource(self, found))),
            SizeofResource(self, found)};
}

TEST(ResourcesTest, IconGroupHoldsTenImages) {
    auto [group, size] = resource(MAKEINTRESOURCEW(101), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const auto* header = reinterpret_cast<const GroupIconHeader*>(group);
    ASSERT_EQ(header->type, 1);
    ASSERT_EQ(header->count, 10);
    // Guards the entry reads below against a resource shorter than its declared count.
    ASSERT_GE(size, sizeof(GroupIconHeader) + 10 * sizeof(GroupIconEntry));
    const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);

    std::set<std::tuple<int, int>> images;
    for (int i = 0; i < header->count; ++i) {
        const GroupIconEntry& e = entries[i];
        // In an icon directory a width byte of 0 stands for 256 pixels.
        const int side = e.width == 0 ? 256 : e.width;
        images.emplace(side, e.bitCount);
        auto [image, imageSize] = resource(MAKEINTRESOURCEW(e.id), RT_ICON);
        ASSERT_NE(image, nullptr);
        // The group's declared size must equal the actual size of the image resource it names.
        ASSERT_EQ(imageSize, e.bytesInRes);
        if (side == 256) {
            ASSERT_GE(imageSize, 8u);
            EXPECT_EQ(std::memcmp(image, "\x89PNG\r\n\x1a\n", 8), 0) << "large image as PNG";
        } else {
            const auto* info = reinterpret_cast<const BITMAPINFOHEADER*>(image);
            EXPECT_EQ(info->biWidth, side);
            // Icon bitmaps store their height doubled because the colour image and the mask are
            // stacked.
            EXPECT_EQ(info->biHeight, side * 2);
            EXPECT_EQ(info->biBitCount, e.bitCount);
        }
    }
    const std::set<std::tuple<int, int>> expected = {{256, 32}, {48, 32}, {48, 8}, {48, 4},
                                                     {32, 32},  {32, 8},  {32, 4}, {16, 32},
                                                     {16, 8},   {16, 4}};
    // Each (side, bit depth) pair is expected exactly once: ten images in four sizes.
    EXPECT_EQ(images, expected);
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)), nullptr);
}

TEST(ResourcesTest, ManifestAsksForInvokerLevelAndPerMonitorV2) {
    // Resource type 24 is the manifest type. The test only checks that each text occurs, not where
    // in the XML it sits.
    auto [data, size] = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(data, nullptr);
    const std::string manifest(reinterpret_cast<const char*>(data), size);
    for (const char* needle :
         {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2<",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {
        EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
    }
}

struct VersionCase {
    const wchar_t* key;
    const wchar_t* expected;
};

const VersionCase kVersionCases[] = {
    {L"FileVersion", L"4.8.9+47"},       {L"ProductVersion", L"4.8.9+47"},
    {L"OriginalFilename", L"orvel.exe"}, {L"FileDescription", L"orvel"},
    {L"InternalName", L"orvel"},         {L"ProductName", L"orvel"},
};

// Reads this binary's own version resource, which must carry the same values as the shipped
// executable.
TEST(ResourcesTest, VersionInformation) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    // MAKELONG puts its second argument in the high word, so 4.8.9+47 packs as 4 and 8 in the high
    // part and 9 and 47 in the low part.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(8, 4));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(47, 9));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(8, 4));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(47, 9));

    for (const VersionCase& c : kVersionCases) {
        // Each value is looked up in the StringFileInfo table that the query names.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + c.key;
        wchar_t* value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(
            VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << "missing";
        EXPECT_STREQ(value, c.expected);
    }
    for (const wchar_t* key : {L"CompanyName", L"LegalCopyright"}) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + key;
        wchar_t* value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(
            VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
        // Only checks that these values mention orvel, not their whole text.
        EXPECT_NE(std::wstring(value).find(L"orvel"), std::wstring::npos);
    }
}

}  // namespace
