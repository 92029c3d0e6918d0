/*
 * Unit tests for the command table. The fixture builds app state in a temporary folder with every
 * test module, registers their commands, and adds an `echo` command that hands back its parsed
 * arguments, so a test can see how argument text is checked and turned into typed values. Tests
 * call through three paths: `invoke` for JSON documents, `invoke_text` for the handler's own text,
 * and `invoke_async` for callbacks run on the pool. Error messages are compared whole or by
 * prefix. A command added inside a test exists only in that test's fixture table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "core/kernel/commands.h"
#include "support/app_fixture.h"
#include "support/testutil.h"

using namespace veltrin;

namespace {

// Each test gets its own folder, app state and table. Members are destroyed in reverse order, so
// `dir` outlives the app state that uses it.
struct Fixture : ::testing::Test {
    veltrin::test::TempDir dir;
    std::unique_ptr<AppState> app;
    CommandTable table;

    void SetUp() override {
        // Empty services and every test module, in Invoke mode. A failed build stops SetUp with a
        // fatal assertion, and gtest then skips the test body.
        auto a = build_app_state(dir.path(), {}, RunMode::Invoke, veltrin::test::all_modules());
        ASSERT_TRUE(a) << a.error().message();
        app = std::move(*a);
        register_commands(table, veltrin::test::all_modules());
        // `echo` declares one argument of each type. The trailing `true` on `note` makes it the
        // only optional one.
        table.add({"echo",
                   {{"query", ArgType::String},
                    {"id", ArgType::Integer},
                    {"ratio", ArgType::Number},
                    {"enable", ArgType::Boolean},
                    {"ids", ArgType::IntegerList},
                    {"note", ArgType::String, true}},
                   [](const Args& a, AppState&) -> Result<OJson> {
                       OJson j;
                       j["query"] = a.str("query");
                       j["id"] = a.i64("id");
                       j["ratio"] = a.num("ratio");
                       j["enable"] = a.boolean("enable");
                       j["ids"] = a.ints("ids");
                       // `opt_str` is empty both when `note` is absent and when it is null, and
                       // both cases come back as JSON null.
                       j["note"] = a.opt_str("note") ? OJson(*a.opt_str("note")) : OJson(nullptr);
                       return j;
                   }});
    }
    // Goes through the document path, so each test sees the parsed `OJson` answer or the error.
    Result<OJson> call(const std::string& name, const std::string& args) {
        return table.invoke(*app, name, args);
    }
};

// A valid argument set for `echo`. `ratio` is written as the whole number 1, and the passing tests
// show that a Number argument accepts it.
const char* kGood = R"({"query":"q","id":5,"ratio":1,"enable":true,"ids":[]})";

}  // namespace

TEST_F(Fixture, ArgumentErrors) {
    // A null value counts as a missing key. 18446744073709551615 (2^64-1) does not fit an i64. The
    // last case is cut off mid-object, so only the part of the message before the parser's own
    // detail is fixed.
    struct Case {
        std::string args;
        std::string error;
    } cases[] = {
        {R"({"id":5,"ratio":1,"enable":true,"ids":[]})", "command echo missing required key query"},
        {R"({"query":null,"id":5,"ratio":1,"enable":true,"ids":[]})",
         "command echo missing required key query"},
        {R"({"query":"q","id":5,"ratio":1,"enable":"yes","ids":[]})",
         "invalid args `enable` for command `echo`: invalid type: string \"yes\", expected a "
         "boolean"},
        {R"({"query":"q","id":5.5,"ratio":1,"enable":true,"ids":[]})",
         "invalid args `id` for command `echo`: invalid type: floating point `5.5`, expected i64"},
        {R"({"query":"q","id":5,"ratio":"1","enable":true,"ids":[]})",
         "invalid args `ratio` for command `echo`: invalid type: string \"1\", expected f64"},
        {R"({"query":"q","id":5,"ratio":1,"enable":true,"ids":[1,"2"]})",
         "invalid args `ids` for command `echo`: invalid type: string \"2\", expected a sequence "
         "of i64"},
        {R"({"query":"q","id":18446744073709551615,"ratio":1,"enable":true,"ids":[]})",
         "invalid args `id` for command `echo`: invalid type: integer `18446744073709551615`, "
         "expected i64"},
        {R"({"query":"q","id":5,"ratio":1,"enable":true,"ids":[],"note":7})",
         "invalid args `note` for command `echo`: invalid type: integer `7`, expected a string"},
        {R"([1])", "invalid args for command `echo`: invalid type: sequence, expected a map"},
        {R"({"query":"q",)", "invalid args for command `echo`: "},
    };
    for (const auto& c : cases) {
        auto r = call("echo", c.args);
        ASSERT_FALSE(r) << c.args;
        // Only the first `c.error.size()` characters are compared, so a case may give just a
        // prefix of the message.
        EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.args;
    }
}

TEST_F(Fixture, OptionalMissingOrNullAndExtraKeysIgnored) {
    // The empty string checks `kGood` as it is. The other two add a null optional key and an
    // unknown nested key, both of which must be accepted.
    for (std::string extra : {"", R"(,"note":null)", R"(,"unknown":{"deep":[1]})"}) {
        std::string args = std::string(kGood);
        // Inserts before the final `}`. For example, the second pass gives
        // `...,"ids":[],"note":null}`.
        args.insert(args.size() - 1, extra);
        auto r = call("echo", args);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE((*r)["note"].is_null());
        EXPECT_EQ((*r)["id"], 5);
    }
    // Every field is set to a value unlike the defaults. This includes a negative id, a fractional
    // ratio and a list with items.
    auto r =
        call("echo", R"({"query":"q","id":-3,"ratio":0.25,"enable":false,"ids":[1,2],"note":"n"})");
    ASSERT_TRUE(r);
    // The expected text follows the order in which the handler set its keys (`query` before `id`),
    // not alphabetical order.
    EXPECT_EQ(r->dump(),
              R"({"query":"q","id":-3,"ratio":0.25,"enable":false,"ids":[1,2],"note":"n"})");
}

TEST_F(Fixture, UnknownCommandIsRefused) {
    // The name is checked first, so `{}` is never matched against any argument list.
    auto r = call("nope", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown command `nope`");
}

TEST_F(Fixture, NoArgumentsMayBeEmptyOrNull) {
    // An empty string, the word null, an empty object and bare whitespace all count as no
    // arguments.
    for (const char* args : {"", "null", "{}", "  "}) {
        auto r = call("get_activity", args);
        ASSERT_TRUE(r) << args;
        // A fresh data folder has no activity, so every spelling answers an empty array.
        EXPECT_EQ(r->dump(), "[]");
    }
}

TEST_F(Fixture, SetConfigInvalidWritesNothing) {
    // -1 does not fit the unsigned `schedulerMinutes`, so validation fails before anything is
    // saved.
    auto r = call("set_config", R"({"config":{"schedulerMinutes":-1}})");
    ASSERT_FALSE(r);
    // `rfind(prefix, 0) == 0` is a starts-with test. It yields 0 only when the message begins with
    // the prefix.
    EXPECT_EQ(r.error().message().rfind("invalid args `config` for command `set_config`: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    auto missing = call("set_config", "{}");
    // A missing `config` uses the same wording as `echo`'s missing `query`.
    EXPECT_EQ(missing.error().message(), "command set_config missing required key config");
}

TEST_F(Fixture, SetConfigSavesAndSwaps) {
    auto r =
        call("set_config", R"({"config":{"prowlarrUrl":"http://p:9696/","qbitPassword":"pw"}})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["prowlarrUrl"], "http://p:9696/");
    // The new settings are in force in memory as soon as the call returns, not only on disk.
    EXPECT_EQ(app->config().qbitPassword, "pw");
    auto got = call("get_config", "");
    // The password saved a moment ago is given back by `get_config`.
    EXPECT_EQ((*got)["qbitPassword"], "pw");
    EXPECT_EQ((*got)["prowlarrUrl"], "http://p:9696/");
}

TEST_F(Fixture, SetConfigFailureKeepsSettingsInForce) {
    // A file where the data folder's config.json should be replaced makes the save fail.
    std::filesystem::create_directory(dir.path() / "config.json");
    auto r = call("set_config", R"({"config":{"qbitCategory":"other"}})");
    ASSERT_FALSE(r);
    // The directory standing at `config.json` makes the save fail, which is reported as an io
    // error.
    EXPECT_EQ(r.error().message().rfind("io error: ", 0), 0u) << r.error().message();
    // `"veltrin"` is the default `qbitCategory`. Keeping it shows that the failed save did not
    // replace the settings in memory.
    EXPECT_EQ(app->config().qbitCategory, "veltrin");
}

TEST_F(Fixture, OverlappingSavesKeepFileAndMemoryTogether) {
    std::vector<std::future<void>> futs;
    // Sixteen saves race with different categories. Afterwards the file and the in-memory settings
    // must name the same one, whichever save finished last.
    for (int i = 0; i < 16; ++i)
        futs.push_back(std::async(std::launch::async, [this, i] {
            auto r = call("set_config",
                          R"({"config":{"qbitCategory":"c)" + std::to_string(i) + R"("}})");
            ASSERT_TRUE(r);
        }));
    // `get()` waits for every thread and rethrows anything a task threw.
    for (auto& f : futs) f.get();
    // The file is parsed back with the same reader the loader uses, so a torn or half-written file
    // would fail the following assertion.
    auto on_disk = config_from_text(veltrin::test::read_text(dir.path() / "config.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->qbitCategory, app->config().qbitCategory);
}

TEST_F(Fixture, AsyncCallsRunOnThePoolWithoutBlockingEachOther) {
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on from a pool thread.
    auto gate = release.get_future().share();
    // `block` takes no arguments and does not return until the test sets `release`.
    table.add({"block", {}, [gate](const Args&, AppState&) -> Result<OJson> {
                   gate.wait();
                   return OJson("unblocked");
               }});
    std::promise<std::string> first, second;
    // Both callbacks fill promises, so the test thread can wait on each one separately.
    table.invoke_async(*app, "block", "", [&](Result<std::string> r) { first.set_value(*r); });
    table.invoke_async(*app, "get_config", "",
                       [&](Result<std::string> r) { second.set_value(r ? "ok" : "err"); });
    auto f2 = second.get_future();
    // The second command completes while the first is still blocked.
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // If `get_config` could not finish within 10 seconds while `block` held a pool thread, the
    // pool would be running commands one at a time.
    EXPECT_EQ(f2.get(), "ok");
    release.set_value();
    // The answer arrives as serialized JSON text, so the string carries its quotes.
    EXPECT_EQ(first.get_future().get(), "\"unblocked\"");
}

TEST_F(Fixture, DescribeListsArguments) {
    // `describe` gives one object per command, with its name and its argument names and types in
    // declared order.
    auto d = table.describe();
    bool found = false;
    for (const auto& c : d)
        if (c["name"] == "set_config") {
            found = true;
            // `set_config` has exactly one argument, whose type is described as `object`.
            EXPECT_EQ(c["args"][0]["name"], "config");
            EXPECT_EQ(c["args"][0]["type"], "object");
        }
    EXPECT_TRUE(found);
}

TEST_F(Fixture, TextAnswersPassThroughAndDocumentsAreCompacted) {
    // `add_text` registers a handler that answers with ready-made text rather than an `OJson`
    // document.
    table.add_text("raw", {{"n", ArgType::Integer}},
                   [](const Args& a, AppState&) -> Result<std::string> {
                       // A handler failure comes back as the bare message, with no command prefix;
                       // the error cases below check this.
                       if (a.i64("n") < 0) return fail(AppError::other("negative"));
                       // Key order and number spelling are the handler's own.
                       return fmt::format(R"({{"z":1,"a":[{}, 2.50]}})", a.i64("n"));
                   });
    auto text = table.invoke_text(*app, "raw", R"({"n":7})");
    ASSERT_TRUE(text) << text.error().message();
    // The text path hands the handler's bytes back unchanged, including the space and `2.50`.
    EXPECT_EQ(*text, R"({"z":1,"a":[7, 2.50]})");
    // The same command read as a document (the command line's path).
    auto doc = table.invoke(*app, "raw", R"({"n":7})");
    ASSERT_TRUE(doc) << doc.error().message();
    // The document path parses that text, so the dump drops the space and writes 2.50 as 2.5.
    EXPECT_EQ(doc->dump(), R"({"z":1,"a":[7,2.5]})");

    struct Case {
        std::string name, args, error;
    } errors[] = {
        {"raw", R"({"n":-1})", "negative"},
        {"raw", R"({"n":"x"})",
         "invalid args `n` for command `raw`: invalid type: string \"x\", expected i64"},
        {"raw", "{}", "command raw missing required key n"},
        {"nope", "{}", "unknown command `nope`"},
    };
    // The text path reports argument, missing-key and unknown-command errors with the same wording
    // as the document path.
    for (const auto& c : errors) {
        auto r = table.invoke_text(*app, c.name, c.args);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().message(), c.error);
    }

    // Calling a document handler through the text path serializes its `OJson` answer compactly.
    // The non-ASCII note comes back as the same characters, not escaped.
    auto plain = table.invoke_text(
        *app, "echo", R"({"query":"q","id":1,"ratio":0.5,"enable":true,"ids":[3],"note":"é"})");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, R"({"query":"q","id":1,"ratio":0.5,"enable":true,"ids":[3],"note":"é"})");
}

TEST_F(Fixture, ThrowingHandlerFailsTheCallOnEveryPath) {
    // An exception thrown by a handler is turned into an error result; it does not leave the call.
    table.add({"boom", {}, [](const Args&, AppState&) -> Result<OJson> {
                   throw std::runtime_error("kaput");
               }});
    // Returns text that is not JSON. This only fails once something tries to parse it as a
    // document.
    table.add_text("bad_text", {}, [](const Args&, AppState&) -> Result<std::string> {
        return std::string("{not json");
    });
    auto a = table.invoke_text(*app, "boom", "");
    ASSERT_FALSE(a);
    // The message has the form `internal error in <name>: <what()>`, and is the same on the text
    // and the document paths.
    EXPECT_EQ(a.error().message(), "internal error in boom: kaput");
    auto b = table.invoke(*app, "boom", "");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "internal error in boom: kaput");
    auto c = table.invoke(*app, "bad_text", "");
    ASSERT_FALSE(c);
    // Only the prefix is fixed, since the rest is the JSON parser's message.
    EXPECT_TRUE(c.error().message().starts_with("internal error in bad_text: "))
        << c.error().message();
}
