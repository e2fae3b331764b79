#include "core/base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvel {
namespace {

// Asset ids name files on the device: each must be a well-formed version-4 UUID and never repeat.
TEST(UuidTest, VersionFourTextsThatDoNotRepeat) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = randomUuidV4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        ASSERT_TRUE(seen.insert(id).second) << "repeated: " << id;
    }
}

}  // namespace
}  // namespace orvel
