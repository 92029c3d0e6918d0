// The kept access token of `veltrin serve`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/headless/serve_token.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;
namespace fs = std::filesystem;

namespace {
// Gives only the permission bits; a failed stat is reported by the EXPECT and returns 0 from the
// zeroed struct.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}
}  // namespace

// A token is made on the first call, written with a trailing newline to a 0600 file, returned
// unchanged later, and replaced only when renewal is asked for.
TEST(ServeToken, MadeOnceUserOnlyKeptAcrossStartsAndRenewedOnRequest) {
    TempDir dir;
    auto first = platform::serve_token(dir.path(), false);
    ASSERT_TRUE(first) << first.error().message();
    // The token is 64 characters long.
    EXPECT_EQ(first->size(), 64u);
    const fs::path file = platform::serve_token_path(dir.path());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_text(file), *first + "\n");

    auto again = platform::serve_token(dir.path(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // Passing true makes a new token even though a usable one exists.
    auto renewed = platform::serve_token(dir.path(), true);
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(*platform::serve_token(dir.path(), false), *renewed);
    EXPECT_EQ(mode_of(file), 0600u);

    // A token file others could read is made the user's alone.
    ::chmod(file.c_str(), 0644);
    // Reading a token from a 0644 file still returns it and narrows the file back to 0600.
    EXPECT_EQ(*platform::serve_token(dir.path(), false), *renewed);
    EXPECT_EQ(mode_of(file), 0600u);
}

// Each case is file content that serve_token refuses. The error names the path and the renewal
// command, the file is left as it was, and renewal still succeeds.
TEST(ServeToken, AFileWithoutAUsableTokenIsLeftAndNamed) {
    struct Case {
        const char* content;
    } cases[] = {{""}, {"short"}, {"not hex at all, not hex at all, not hex at all!!"}};
    for (const auto& tc : cases) {
        TempDir dir;
        const fs::path file = platform::serve_token_path(dir.path());
        write_text(file, tc.content);
        ::chmod(file.c_str(), 0600);
        auto r = platform::serve_token(dir.path(), false);
        ASSERT_FALSE(r) << tc.content;
        EXPECT_EQ(r.error().message(),
                  "io error: the access token in " + file.string() +
                      " cannot be used (it does not hold a token); `veltrin serve --new-token` "
                      "replaces it");
        // The unusable file is not overwritten by the failed read.
        EXPECT_EQ(read_text(file), tc.content);
        // Renewal replaces the unusable file.
        EXPECT_TRUE(platform::serve_token(dir.path(), true));
    }
}
