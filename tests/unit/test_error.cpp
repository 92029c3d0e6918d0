/*
 * Checks how AppError values become user-facing text and JSON, and how Result, TRY and concerning
 * carry them. Each factory gives a fixed wording around its argument. error_json adds a kind tag
 * and a service, which comes from the kind, from the name given to not_configured, or from
 * concerning. truncate_chars caps text by UTF-8 characters rather than bytes. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/base/json.h"

using namespace veltrin;

TEST(AppError, DisplayTexts) {
    // Each case pairs one factory call with the exact message() it must give, so a change in
    // wording fails just that case.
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
    // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(AppError, TruncatesByCharactersNotBytes) {
    // With no limit given the cap is 300: 400 ASCII characters come back as 300 bytes.
    EXPECT_EQ(truncate_chars(std::string(400, 'a')).size(), 300u);
    std::string s;
    for (int i = 0; i < 310; ++i) s += "é";  // two bytes each
    auto t = truncate_chars(s);
    // 310 two-byte characters cut to 300 characters leave 600 bytes, so no sequence is split in
    // half.
    EXPECT_EQ(t.size(), 600u);
    EXPECT_EQ(truncate_chars("short"), "short");
    // With a limit of 4, the one-, two-, three- and four-byte characters each count once, so
    // "aé€😀" is kept and only "b" goes.
    EXPECT_EQ(truncate_chars("aé€😀b", 4), "aé€😀");
}

namespace {
Result<int> half(int x) {
    // Fails on odd input so that quarter can show where TRY stops.
    if (x % 2) return fail(AppError::other("odd"));
    return x / 2;
}
Result<int> quarter(int x) {
    // TRY either unwraps the value or returns the failure from quarter at once. For 6, half gives
    // 3, then half(3) fails with "odd" and that failure is what quarter returns.
    int h = TRY(half(x));
    return TRY(half(h));
}
}  // namespace

TEST(AppError, TryPropagatesTheFirstError) {
    // 8 halves to 4 and then to 2, so both steps succeed.
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message(), "odd");
}

TEST(AppError, ErrorJsonNamesTheKindAndTheService) {
    using S = AppError::Service;
    // Each case fixes the whole serialised string, so the key order error, kind, service and a
    // null service are checked too. The not_configured cases show that only the two known service
    // names map to a service; any other name gives null.
    struct Case {
        AppError e;
        const char* json;
    } cases[] = {
        {AppError::http("connection refused"),
         R"({"error":"network error: connection refused","kind":"http","service":null})"},
        {AppError::io("disk full"),
         R"({"error":"io error: disk full","kind":"io","service":null})"},
        {AppError::json("eof"), R"({"error":"bad json: eof","kind":"json","service":null})"},
        {AppError::not_configured("Prowlarr"),
         R"({"error":"Prowlarr is not configured yet — open Settings","kind":"not-configured","service":"prowlarr"})"},
        {AppError::not_configured("qBittorrent"),
         R"({"error":"qBittorrent is not configured yet — open Settings","kind":"not-configured","service":"qbit"})"},
        {AppError::not_configured("the scanner"),
         R"({"error":"the scanner is not configured yet — open Settings","kind":"not-configured","service":null})"},
        {AppError::prowlarr(401, "Unauthorized"),
         R"({"error":"Prowlarr rejected the request (401): Unauthorized","kind":"prowlarr","service":"prowlarr"})"},
        {AppError::qbit(409, "conflict"),
         R"({"error":"qBittorrent rejected the request (409): conflict","kind":"qbit","service":"qbit"})"},
        {AppError::qbit_auth(),
         R"({"error":"qBittorrent login failed — check the username and password","kind":"qbit-auth","service":"qbit"})"},
        {AppError::no_download_source(),
         R"({"error":"this release has no usable magnet link or download URL","kind":"no-download-source","service":"prowlarr"})"},
        {AppError::other("show not followed"),
         R"({"error":"show not followed","kind":"other","service":null})"},
        // A client marks what it raises; the text stays as it was.
        {concerning(S::Tvmaze, AppError::http("timed out")),
         R"({"error":"network error: timed out","kind":"http","service":"tvmaze"})"},
        {concerning(S::Llm, AppError::other("agent model returned no choices")),
         R"({"error":"agent model returned no choices","kind":"other","service":"llm"})"},
        // A service the kind names is kept.
        {concerning(S::Tvmaze, AppError::qbit(500, "")),
         R"({"error":"qBittorrent rejected the request (500): ","kind":"qbit","service":"qbit"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_json(c.e), c.json);
}

TEST(AppError, ErrorJsonOfAnyTextIsValidJson) {
    // Quotes, control characters and bytes that are not UTF-8 (a service's reply body).
    auto e = AppError::prowlarr(500, std::string("\"x\"\n\t\\ \x01 \xff\xfe end"));
    // Parsing the output back proves that quotes, backslashes and control characters were escaped.
    // The expected text shows each of the two invalid bytes turned into U+FFFD.
    auto j = Json::parse(error_json(e));
    EXPECT_EQ(j["kind"], "prowlarr");
    EXPECT_EQ(j["error"], "Prowlarr rejected the request (500): \"x\"\n\t\\ \x01 \uFFFD\uFFFD end");
}

TEST(AppError, ConcerningMarksOnlyFailuresWithoutAService) {
    using S = AppError::Service;
    // A success passes through concerning unchanged.
    Result<int> ok = 3;
    EXPECT_EQ(*concerning(S::Qbit, ok), 3);
    Status failed = fail(AppError::json("eof"));
    // A failure with no service takes the one given.
    EXPECT_EQ(concerning(S::Qbit, failed).error().service, S::Qbit);
    Status named = fail(AppError::prowlarr(404, ""));
    // A failure that already names a service keeps it, so the prowlarr error stays S::Prowlarr.
    EXPECT_EQ(concerning(S::Qbit, named).error().service, S::Prowlarr);
}
