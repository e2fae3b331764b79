// Test binaries double as the child processes that some tests start (see RunChildMode).
#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
    if (std::optional<int> childExit = RunChildMode()) {
        return *childExit;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
