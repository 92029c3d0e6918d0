// The Windows test programs' main: after the report, the process ends at once. A test program
// under wine has been seen to pass every test and then hang in its exit while background threads
// (a stand-in server's, a transfer's) were still winding down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(rc);
}
