#include <gtest/gtest.h>

#include "core/base/error.h"

using namespace veltrin;

TEST(AppError, DisplayTexts) {
    struct Case {
        AppError e;
        const char* text;
    } cases[] = {
        {AppError::http("connection refused"), "network error: connection refused"},
        {AppError::io("disk full"), "io error: disk full"},
        {AppError::json("eof"), "bad json: eof"},
        {AppError::not_configured("Prowlarr"), "Prowlarr is not configured yet — open Settings"},
        {AppError::prowlarr(401, "Unauthorized"),
         "Prowlarr rejected the request (401): Unauthorized"},
        {AppError::qbit(409, "conflict"), "qBittorrent rejected the request (409): conflict"},
        {AppError::qbit_auth(), "qBittorrent login failed — check the username and password"},
        {AppError::no_download_source(), "this release has no usable magnet link or download URL"},
        {AppError::other("show not followed"), "show not followed"},
        {AppError::database("no such table: x"), "database error: no such table: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(AppError, TruncatesByCharactersNotBytes) {
    EXPECT_EQ(truncate_chars(std::string(400, 'a')).size(), 300u);
    std::string s;
    for (int i = 0; i < 310; ++i) s += "é";  // two bytes each
    auto t = truncate_chars(s);
    EXPECT_EQ(t.size(), 600u);
    EXPECT_EQ(truncate_chars("short"), "short");
    EXPECT_EQ(truncate_chars("aé€😀b", 4), "aé€😀");
}

namespace {
Result<int> half(int x) {
    if (x % 2) return fail(AppError::other("odd"));
    return x / 2;
}
Result<int> quarter(int x) {
    int h = TRY(half(x));
    return TRY(half(h));
}
}  // namespace

TEST(AppError, TryPropagatesTheFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message(), "odd");
}
