// The one field reader, in the wordings of its callers, and the answers of outside services.
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/net/service.h"

using namespace veltrin;

namespace {

// Tests one JSON field reader whose error wording depends on the FieldForm: the default answer
// form, the settings form, and a form without the ", expected ..." suffix that reports
// out-of-range integers as invalid values. read_text parses a document, reads one key as the asked
// type (required or optional) and returns the error text or "ok", so each case is one comparison.
// It also tests the helpers that turn HTTP responses into refusals or decoded JSON, and a depth
// check run before each parser, which refuses nesting beyond 128 levels.
FieldForm answer_without_expected() {
    FieldForm f;
    f.name_expected = false;
    // With these two flags, a wrong type loses its ", expected ..." suffix, and a number too large
    // for the target reads "invalid value for `k`: out of range", as the cases show.
    f.range_is_value_error = true;
    return f;
}

// The error text of reading `key` as T from `doc` in `form`, or "ok".
template <typename T>
std::string read_text(const char* doc, const char* key, FieldForm form, bool required) {
    Json j = Json::parse(doc);
    FieldReader<Json> f(j, form);
    // req fails on a missing or null field; opt in the answer form accepts null as absent.
    if (required) {
        auto r = f.req<T>(key);
        return r ? "ok" : r.error().text;
    }
    auto r = f.opt<T>(key);
    return r ? "ok" : r.error().text;
}

}  // namespace

TEST(FieldReader, ErrorTextsPerForm) {
    // The answer form says "invalid type for `k`: ...". Settings prefixes "k: " and refuses null
    // even for an optional read.
    const FieldForm answer{};
    const FieldForm settings = FieldForm::settings();
    const FieldForm qbit = answer_without_expected();
    FieldForm category;
    // `where` is appended to the missing-field text, as in "missing field `id` in a category".
    category.where = " in a category";
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {read_text<std::string>(R"({"k":1})", "k", answer, false),
         "invalid type for `k`: integer `1`, expected a string"},
        {read_text<std::string>(R"({"k":1})", "k", settings, false),
         "k: invalid type: integer `1`, expected a string"},
        {read_text<std::string>(R"({"k":1})", "k", qbit, false),
         "invalid type for `k`: integer `1`"},
        {read_text<std::string>(R"({"k":null})", "k", answer, false), "ok"},
        {read_text<std::string>(R"({"k":null})", "k", settings, false),
         "k: invalid type: null, expected a string"},
        {read_text<std::string>(R"({"k":null})", "k", answer, true), "missing field `k`"},
        {read_text<std::int32_t>(R"({})", "id", category, true),
         "missing field `id` in a category"},
        {read_text<std::int32_t>(R"({"k":3000000000})", "k", answer, false),
         "invalid type for `k`: integer `3000000000`, expected i32"},
        {read_text<std::int32_t>(R"({"k":-2147483648})", "k", answer, false), "ok"},
        {read_text<std::int64_t>(R"({"k":18446744073709551615})", "k", qbit, false),
         "invalid value for `k`: out of range"},
        {read_text<std::int64_t>(R"({"k":1.5})", "k", qbit, false),
         "invalid type for `k`: floating point `1.5`"},
        {read_text<std::uint32_t>(R"({"k":4294967296})", "k", settings, false),
         "k: invalid type: integer `4294967296`, expected u32"},
        {read_text<std::uint32_t>(R"({"k":-1})", "k", settings, false),
         "k: invalid type: integer `-1`, expected u32"},
        {read_text<std::uint64_t>(R"({"k":18446744073709551615})", "k", answer, false), "ok"},
        {read_text<double>(R"({"k":"1"})", "k", settings, false),
         "k: invalid type: string \"1\", expected a number"},
        {read_text<bool>(R"({"k":0})", "k", answer, false),
         "invalid type for `k`: integer `0`, expected a boolean"},
        {read_text<std::vector<std::string>>(R"({"k":["a",2]})", "k", settings, false),
         "k: invalid type: integer `2`, expected a string"},
        {read_text<std::vector<std::string>>(R"({"k":"a"})", "k", answer, false),
         "invalid type for `k`: string \"a\", expected a sequence"},
    };
    // Each case carries its own expected text, so a failure shows both strings.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FieldReader, ValuesDefaultsAndNesting) {
    Json j = Json::parse(R"({"s":"x","n":2.5,"i":-7,"b":true,"l":["a","b"],"o":{"x":1},"z":null})");
    FieldReader<Json> f(j);
    EXPECT_EQ(*f.req<std::string>("s"), "x");
    EXPECT_DOUBLE_EQ(*f.req<double>("n"), 2.5);
    // An integer can be read as a double.
    EXPECT_DOUBLE_EQ(*f.req<double>("i"), -7.0);
    EXPECT_EQ(*f.req<std::int64_t>("i"), -7);
    // or_zero gives the type's zero value (0 or an empty string) for a missing or null field.
    EXPECT_EQ(*f.or_zero<std::int32_t>("missing"), 0);
    EXPECT_EQ(*f.or_zero<std::string>("z"), "");
    EXPECT_EQ(*f.req<std::vector<std::string>>("l"), (std::vector<std::string>{"a", "b"}));
    bool b = false;
    ASSERT_TRUE(f.read("b", b));
    EXPECT_TRUE(b);
    std::string kept = "default";
    // read fills the target only when the key is present; a missing key leaves "default" and still
    // succeeds.
    ASSERT_TRUE(f.read("missing", kept));
    EXPECT_EQ(kept, "default");
    EXPECT_EQ((*f.object("o"))->at("x"), 1);
    // A missing object is a null pointer, not an error; a field of the wrong kind is an error.
    EXPECT_EQ(*f.object("missing"), nullptr);
    EXPECT_EQ(f.object("s").error().text, "invalid type for `s`: string \"x\", expected a map");
    EXPECT_EQ(f.array("o").error().text, "invalid type for `o`: map, expected a sequence");
    // A document that is not an object has no fields.
    Json list = Json::array();
    // Reading from an array document reports the field as missing, not as a type error.
    EXPECT_EQ(FieldReader<Json>(list).req<std::string>("s").error().text, "missing field `s`");
}

TEST(ServiceAnswers, DecodeErrorAndRefusal) {
    HttpResponse res;
    res.status = 503;
    // 299 ASCII bytes followed by three two-byte "é". The quoted text keeps one whole "é" and
    // never half of one.
    res.body = std::string(299, 'x') + "ééé";
    // refusal builds an error of the given kind that names the service, the status and the
    // shortened body.
    auto refused = refusal(AppError::Kind::Qbit, res);
    EXPECT_EQ(refused.message(),
              "qBittorrent rejected the request (503): " + std::string(299, 'x') + "é");
    EXPECT_EQ(accepted(AppError::Kind::Prowlarr, res).error().message(),
              "Prowlarr rejected the request (503): " + std::string(299, 'x') + "é");
    res.status = 200;
    // accepted succeeds on a 2xx status.
    EXPECT_TRUE(accepted(AppError::Kind::Prowlarr, res));

    res.body = "<html>";
    // A caller-supplied text replaces the parser's own message after the common prefix.
    EXPECT_EQ(json_answer<Json>(res, "the answer is not JSON").error().message(),
              "network error: error decoding response body: the answer is not JSON");
    EXPECT_TRUE(json_answer<OJson>(res).error().message().starts_with(
        "network error: error decoding response body: [json.exception.parse_error"));
    res.body = R"({"a":1})";
    EXPECT_EQ((*json_answer<OJson>(res))["a"], 1);
    // decoded wraps an existing JSON error in the same decoding prefix.
    EXPECT_EQ(decoded(Result<int>(fail(AppError::json("missing field `x`")))).error().message(),
              "network error: error decoding response body: missing field `x`");

    // 300000 nested brackets are refused by the depth check before the parser's recursion sees
    // them.
    res.body = std::string(300000, '[') + std::string(300000, ']');
    EXPECT_EQ(json_answer<OJson>(res).error().message(),
              "network error: error decoding response body: nesting deeper than 128 levels");
}

// depth copies of open, then inner, then depth copies of close: nested(2, "[", "]") gives "[[]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// Each text goes through the depth check and all three parsers, which must agree on refusal and on
// the text.
TEST(JsonDepth, DeepDocumentsAreRefusedBeforeParsing) {
    const std::string too_deep = "nesting deeper than 128 levels";
    struct Case {
        std::string name;
        std::string text;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"arrays at the limit", nested(128, "[", "]"), false},
        {"arrays one deeper", nested(129, "[", "]"), true},
        {"objects at the limit", nested(127, R"({"a":)", "}", "{}"), false},
        {"objects one deeper", nested(128, R"({"a":)", "}", "{}"), true},
        {"mixed", nested(70, R"([{"k":)", "}]"), true},
        {"mixed within the limit", nested(60, R"([{"k":)", "}]", "1"), false},
        {"brackets in strings", R"([")" + std::string(1000, '[') + R"("])", false},
        {"escaped quote keeps the string open", R"(["\")" + std::string(1000, '{') + R"("])",
         false},
        {"escaped backslash closes the string", R"(["\\",)" + nested(129, "[", "]") + "]", true},
        {"never closed", std::string(300000, '['), true},
        {"closers first do not lower the count", std::string(10, ']') + nested(129, "[", "]"),
         true},
        {"300,000 arrays", nested(300000, "[", "]"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto depth = check_json_depth(c.text);
        auto plain = parse_json<Json>(c.text);
        auto ordered = parse_json<OJson>(c.text);
        auto strict = parse_json_strict(c.text);
        if (c.refused) {
            ASSERT_FALSE(depth);
            EXPECT_EQ(depth.error().text, too_deep);
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error().kind, AppError::Kind::Json);
            EXPECT_EQ(plain.error().text, too_deep);
            ASSERT_FALSE(ordered);
            EXPECT_EQ(ordered.error().text, too_deep);
            ASSERT_FALSE(strict);
            EXPECT_EQ(strict.error().text, too_deep);
        } else {
            EXPECT_TRUE(depth);
            EXPECT_TRUE(plain) << plain.error().text;
            EXPECT_TRUE(ordered);
            EXPECT_TRUE(strict);
        }
    }
}

TEST(JsonDepth, OtherErrorsKeepTheirTexts) {
    // Only the strict parser refuses duplicate keys, with the key named.
    EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error().text, "duplicate field `a`");
    EXPECT_TRUE(parse_json<Json>("{").error().text.starts_with("[json.exception.parse_error"));
    EXPECT_TRUE(parse_json<OJson>("]]]").error().text.starts_with("[json.exception.parse_error"));
    EXPECT_EQ((*parse_json<Json>(R"({"b":[1,{"c":"]"}]})"))["b"][1]["c"], "]");
    // The second argument sets the limit: three levels fail at 2, and two pass.
    EXPECT_FALSE(check_json_depth("[[[", 2));
    EXPECT_TRUE(check_json_depth("[[]]", 2));
}
