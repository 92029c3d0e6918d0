/*
 * Tests for reading, writing and keeping the settings. `config_from_text` parses and checks JSON
 * into a `Config`, `to_json` and `save_config` write it with a fixed key order, and `load_config`
 * reads it back, falling back to defaults and setting bad files aside. Secrets go to a
 * `SecretStore` rather than `config.json`. Two in-memory stores here play that part, and
 * `FileSecretStore` keeps them in a user-only file. A save stages a secret set under a generation
 * before `config.json` names that generation, so a stop at any step still loads the address and
 * key of one save. Further tests cover `write_file_atomic`, data-folder permissions and which
 * names `is_own_file` claims.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "core/base/files.h"
#include "core/kernel/config.h"
#include "core/kernel/data_folder.h"
#include "support/app_fixture.h"
#include "support/testutil.h"

using namespace veltrin;
using veltrin::test::read_text;
using veltrin::test::TempDir;
using veltrin::test::write_text;

namespace {

// An in-memory secret store, standing in for the keyring.
class MemorySecrets : public SecretStore {
  public:
    // Secret name to value. Tests read it directly to see what a save stored.
    std::map<std::string, std::string> values;
    // When set, every `set` fails with an `other` error and changes nothing.
    bool fail_writes = false;
    // A name never set reads as an empty string, not as an error.
    Result<std::string> get(const std::string& name) override {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
    Status set(const std::string& name, const std::string& value) override {
        if (fail_writes) return fail(AppError::other("keyring locked"));
        values[name] = value;
        return {};
    }
    // Names the store in messages.
    std::string where() const override { return "memory"; }
};

// A keyring whose writes take as long as the test wants: each set() waits for `release`.
class HeldSecrets : public SecretStore {
  public:
    // Set by the test to let every waiting `set` return.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Fulfilled by the first `set` call only. `entered_once` guards it, because a promise may be
    // set only once.
    std::promise<void> entered;
    std::once_flag entered_once;

    // Reads see no stored secrets.
    Result<std::string> get(const std::string&) override { return std::string(); }
    Status set(const std::string&, const std::string&) override {
        std::call_once(entered_once, [&] { entered.set_value(); });
        // Each call waits up to 60 seconds and then fails, so a test that never releases cannot
        // hang forever.
        if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return fail(AppError::other("keyring never answered"));
        return {};
    }
    std::string where() const override { return "held"; }
};

}  // namespace

TEST(ConfigReading, AcceptedDocuments) {
    struct Case {
        // `check` receives the parsed config, so each case asserts only the fields it is about.
        const char* doc;
        std::function<void(const Config&)> check;
    } cases[] = {
        {R"({"qbitUrl":"http://nas:8081"})",
         [](const Config& c) {
             Config want;
             want.qbitUrl = "http://nas:8081";
             // Comparing against a default `Config` with one field changed shows that the other
             // fields kept their defaults.
             EXPECT_EQ(c, want);
         }},
        {R"({"defaultQuality":{"codec":"any"}})",
         [](const Config& c) {
             QualityProfile want;
             want.codec = "any";
             EXPECT_EQ(c.defaultQuality, want);
         }},
        {R"({"theme":"dark","prowlarrUrl":"http://p:9696/"})",
         [](const Config& c) { EXPECT_EQ(c.prowlarrUrl, "http://p:9696/"); }},
        {R"({"seedRatio":2,"agentMinFreeDiskGb":12.5,"schedulerMinutes":4294967295})",
         [](const Config& c) {
             EXPECT_DOUBLE_EQ(c.seedRatio, 2.0);
             EXPECT_DOUBLE_EQ(c.agentMinFreeDiskGb, 12.5);
             // 4294967295 is the largest u32 value, so it is the top of the accepted range.
             EXPECT_EQ(c.schedulerMinutes, 4294967295u);
         }},
        {R"({"seedPolicy":"none","medicMode":"off"})",
         [](const Config& c) {
             EXPECT_EQ(seed_policy(c.seedPolicy), SeedPolicy::None);
             EXPECT_EQ(medic_mode(c.medicMode), MedicMode::Off);
         }},
        {R"({"seedPolicy":"ratio","medicMode":"auto"})",
         [](const Config& c) {
             EXPECT_EQ(seed_policy(c.seedPolicy), SeedPolicy::Ratio);
             EXPECT_EQ(medic_mode(c.medicMode), MedicMode::Auto);
         }},
        // Texts are kept as entered; an unknown word reads as the default kind.
        {R"({"seedPolicy":"whatever","medicMode":"  off "})",
         [](const Config& c) {
             EXPECT_EQ(c.seedPolicy, "whatever");
             EXPECT_EQ(c.medicMode, "  off ");
             EXPECT_EQ(seed_policy(c.seedPolicy), SeedPolicy::Default);
             EXPECT_EQ(medic_mode(c.medicMode), MedicMode::Propose);
             // Matching is case-sensitive: `"Ratio"` is not `"ratio"` and falls back to Default.
             EXPECT_EQ(seed_policy("Ratio"), SeedPolicy::Default);
         }},
        {"{}", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.doc);
        auto c = config_from_text(tc.doc);
        ASSERT_TRUE(c.has_value()) << c.error().message();
        tc.check(*c);
    }
}

TEST(ConfigReading, InvalidDocuments) {
    struct Case {
        const char* doc;
        // An empty fragment is found in any text, so the cut-off document in the last case only
        // has to fail.
        const char* fragment;  // expected in the error text
    } cases[] = {
        {R"({"schedulerMinutes":-1})", "schedulerMinutes"},
        {R"({"schedulerMinutes":30.5})", "schedulerMinutes"},
        {R"({"schedulerMinutes":4294967296})", "schedulerMinutes"},
        {R"({"addPaused":"yes"})", "addPaused"},
        {R"({"qbitUrl":null})", "qbitUrl"},
        {R"({"seedRatio":"1"})", "seedRatio"},
        {R"({"defaultQuality":{"resolutions":["1080p",720]}})", "resolutions"},
        {R"({"defaultQuality":[]})", "defaultQuality"},
        {R"({"qbitUrl":"a","qbitUrl":"b"})", "duplicate field `qbitUrl`"},
        {R"({"defaultQuality":{"codec":"any","codec":"any"}})", "duplicate field `codec`"},
        {R"([1,2])", "expected struct Config"},
        {R"({"medicMode":1})", "medicMode: invalid type: integer `1`, expected a string"},
        {R"({"addPaused":"yes"})", R"(addPaused: invalid type: string "yes", expected a boolean)"},
        {R"({"schedulerMinutes":-1})",
         "schedulerMinutes: invalid type: integer `-1`, expected u32"},
        {R"({"defaultQuality":{"resolutions":["1080p",720]}})",
         "resolutions: invalid type: integer `720`, expected a string"},
        {R"({"defaultQuality":[]})",
         "defaultQuality: invalid type: sequence, expected struct QualityProfile"},
        {R"({"qbitUrl":)", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.doc);
        auto c = config_from_text(tc.doc);
        ASSERT_FALSE(c.has_value());
        // Uses the raw `text` of the error rather than `message()`, so the fragment is looked for
        // without any kind prefix.
        EXPECT_NE(c.error().text.find(tc.fragment), std::string::npos) << c.error().text;
    }
}

TEST(ConfigWriting, KindsAreWrittenAsTheirWords) {
    Config c;
    // `to_string` gives each kind's word, and `to_json` writes that word as the field's value.
    c.seedPolicy = to_string(SeedPolicy::Ratio);
    c.medicMode = to_string(MedicMode::Off);
    auto j = to_json(c);
    EXPECT_EQ(j["seedPolicy"], "ratio");
    EXPECT_EQ(j["medicMode"], "off");
    EXPECT_EQ(to_json(Config{})["seedPolicy"], "default");
    EXPECT_EQ(to_json(Config{})["medicMode"], "propose");
    // Serializing and reading back must give an equal `Config`.
    auto back = config_from_text(j.dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
}

TEST(ConfigWriting, KeyOrderAndFormat) {
    TempDir dir;
    MemorySecrets secrets;
    Config c;
    c.prowlarrApiKey = "k";
    // The key is set so the test can show that, in the file, its place holds an empty string.
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    std::string text = read_text(config_path(dir.path()));
    // The file ends at its closing brace, with no newline after it.
    EXPECT_NE(text.back(), '\n');
    // Pretty-printed with a two-space indent. The first two keys are the Prowlarr address default
    // and its key left blank, because the key itself went to the store.
    EXPECT_EQ(
        text.rfind("{\n  \"prowlarrUrl\": \"http://127.0.0.1:9696\",\n  \"prowlarrApiKey\": \"\",",
                   0),
        0u)
        << text;
    const char* order[] = {
        "prowlarrUrl",      "prowlarrApiKey", "qbitUrl",      "qbitUsername",
        "qbitPassword",     "qbitCategory",   "seedPolicy",   "seedRatio",
        "savePathMovies",   "savePathTv",     "addPaused",    "defaultQuality",
        "resolutions",      "codec",          "maxSizeGb",    "allowSeasonPacks",
        "schedulerMinutes", "notifyOnGrab",   "closeToTray",  "agentBaseUrl",
        "agentModel",       "agentApiKey",    "agentEnabled", "agentMinFreeDiskGb",
        "medicMode"};
    // Each search starts where the last key was found. So a key missing or out of order fails, and
    // nested keys such as `codec` must sit inside `defaultQuality` in that order.
    std::size_t pos = 0;
    for (const char* key : order) {
        auto at = text.find(std::string("\"") + key + "\"", pos);
        ASSERT_NE(at, std::string::npos) << key << " out of order";
        pos = at;
    }
}

TEST(ConfigFile, SecretsNeverReadableOnDisk) {
    TempDir dir;
    MemorySecrets secrets;
    Config c;
    c.prowlarrApiKey = "apikey-123";
    c.qbitPassword = "hunter2";
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    // The file is read as raw text, so a secret in any field or nesting would be found.
    std::string text = read_text(config_path(dir.path()));
    EXPECT_EQ(text.find("apikey-123"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // The password is kept under `kSecretQbitPassword` in the store.
    EXPECT_EQ(secrets.values[kSecretQbitPassword], "hunter2");
    // Loading merges the stored secrets back, giving an equal config.
    EXPECT_EQ(load_config(dir.path(), secrets), c);
}

TEST(ConfigFile, OlderFileWithReadablePasswordMovesAtNextSave) {
    TempDir dir;
    MemorySecrets secrets;
    write_text(config_path(dir.path()), R"({"qbitPassword":"old-secret","qbitUsername":"admin"})");
    // A password written in the file itself is still loaded.
    Config c = load_config(dir.path(), secrets);
    EXPECT_EQ(c.qbitPassword, "old-secret");
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    // After one save the password is gone from the file and lives in the store, and a reload still
    // finds it.
    EXPECT_EQ(read_text(config_path(dir.path())).find("old-secret"), std::string::npos);
    EXPECT_EQ(secrets.values[kSecretQbitPassword], "old-secret");
    EXPECT_EQ(load_config(dir.path(), secrets).qbitPassword, "old-secret");
}

TEST(ConfigFile, MissingFileGivesDefaults) {
    TempDir dir;
    MemorySecrets secrets;
    // A missing file gives the defaults, and loading does not create the file.
    EXPECT_EQ(load_config(dir.path(), secrets), Config{});
    EXPECT_FALSE(std::filesystem::exists(config_path(dir.path())));
}

TEST(ConfigFile, InvalidFileIsKeptAsideAndDefaultsAreUsed) {
    TempDir dir;
    MemorySecrets secrets;
    const auto path = config_path(dir.path());
    // A 200000-deep nest of brackets, for a parser that must fail rather than run out of stack.
    const std::string deep = R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // Each file that does not read is kept under a name of its own: none is written over.
    const struct {
        std::string bad;
        const char* kept_as;
    } cases[] = {{"not json", "config.json.invalid"},
                 {R"({"schedulerMinutes":-1})", "config.json.invalid.2"},
                 {R"({"a":1,"a":2})", "config.json.invalid.3"},
                 {R"({"seedPolicy":3,"qbitCategory":"tv"})", "config.json.invalid.4"},
                 {deep, "config.json.invalid.5"},
                 {"\xff\xfe{", "config.json.invalid.6"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept_as);
        write_text(path, c.bad);
        // Captures stderr so the test can check the single line that load writes about the bad
        // file.
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_config(dir.path(), secrets), Config{});
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("config.json could not be read ("), std::string::npos) << said;
        EXPECT_NE(said.find(fmt::format("kept it as {} and started", c.kept_as)), std::string::npos)
            << said;
        // One newline means exactly one line per bad file, with the reason in parentheses and the
        // name it was kept as.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        // The bad file has been moved away, so the next case writes to an empty path.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Each kept file still holds its bad text byte for byte.
    for (const auto& c : cases) EXPECT_EQ(read_text(dir.path() / c.kept_as), c.bad) << c.kept_as;

    // The next save writes a good file and leaves the kept ones alone.
    Config c;
    c.qbitCategory = "after";
    // A later save writes a fresh `config.json` and does not touch the set-aside files.
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    EXPECT_EQ(load_config(dir.path(), secrets), c);
    for (const auto& k : cases) EXPECT_EQ(read_text(dir.path() / k.kept_as), k.bad) << k.kept_as;
}

TEST(ConfigFile, UnknownKeysDisappearAtNextSave) {
    TempDir dir;
    MemorySecrets secrets;
    write_text(config_path(dir.path()), R"({"theme":"dark","qbitCategory":"tv"})");
    Config c = load_config(dir.path(), secrets);
    // Load then save, without any edit to the config.
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    auto text = read_text(config_path(dir.path()));
    // Unknown keys are not carried through load and save, while known values are kept.
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_NE(text.find("\"qbitCategory\": \"tv\""), std::string::npos);
}

TEST(ConfigFile, FailedSecretWriteLeavesFileUntouched) {
    TempDir dir;
    MemorySecrets secrets;
    write_text(config_path(dir.path()), R"({"qbitCategory":"before"})");
    // The store's failure is an `other` error; the check below shows that `save_config` reports it
    // as Io.
    secrets.fail_writes = true;
    Config c;
    c.qbitCategory = "after";
    auto s = save_config(dir.path(), c, secrets);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, AppError::Kind::Io);
    // Secrets are written before the file, so a failed secret write leaves the old file exactly as
    // it was.
    EXPECT_EQ(read_text(config_path(dir.path())), R"({"qbitCategory":"before"})");
}

TEST(SettingsSave, ReadersNeverWaitForTheKeyring) {
    using namespace std::chrono_literals;
    // The fixture owns a shared pointer to the store, while the test keeps its own to release it
    // and to watch `entered`.
    auto secrets = std::make_shared<HeldSecrets>();
    auto entered = secrets->entered.get_future();
    Services services;
    services.secrets = secrets;
    test::AppFixture fx({}, services);
    ASSERT_TRUE(fx.app) << fx.error;

    Config next = fx.app->config();
    next.qbitCategory = "tv";
    next.qbitPassword = "pw";
    // Runs on its own thread, because `set_config` blocks inside the held keyring `set`.
    auto saved = std::async(std::launch::async, [&] { return fx.app->set_config(next); });
    // Once `entered` is ready, the save is inside the keyring and its new settings are not in
    // force yet.
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);

    // While the keyring holds the save, other threads read the settings in force at once.
    auto read = std::async(std::launch::async, [&] {
        // `try_config` may come back empty. That case is recorded as `(busy)`, which the
        // expectation below would then reject.
        auto tried = fx.app->try_config();
        return std::pair{fx.app->config().qbitCategory, tried ? tried->qbitCategory : "(busy)"};
    });
    // The result is stored before release, so the save is released even if this read hung and the
    // assertion fails.
    bool answered = read.wait_for(30s) == std::future_status::ready;  // a hang guard
    secrets->release.set_value();
    ASSERT_TRUE(answered);
    auto [category, tried_category] = read.get();
    // Both ways of reading return the settings in force before the save, here the default
    // category.
    EXPECT_EQ(category, "veltrin");
    EXPECT_EQ(tried_category, "veltrin");
    ASSERT_EQ(saved.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(saved.get());
    // After release the save completes and both the category and the password are in force.
    EXPECT_EQ(fx.app->config().qbitCategory, "tv");
    EXPECT_EQ(fx.app->config().qbitPassword, "pw");
}

TEST(FileSecretStore, UserOnlyFileAndRoundTrip) {
    TempDir dir;
    FileSecretStore store(dir.path() / "secrets.json");
    // A store whose file does not exist yet reads every name as an empty string.
    EXPECT_EQ(*store.get("veltrin/qbitPassword"), "");
    ASSERT_TRUE(store.set("veltrin/qbitPassword", "pw"));
    ASSERT_TRUE(store.set("veltrin/prowlarrApiKey", "key"));
    EXPECT_EQ(*store.get("veltrin/qbitPassword"), "pw");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "secrets.json").c_str(), &st), 0);
    // Only the owner may read and write the secrets file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Setting an empty value makes the name read as empty and leaves the other names untouched.
    ASSERT_TRUE(store.set("veltrin/qbitPassword", ""));
    EXPECT_EQ(*store.get("veltrin/qbitPassword"), "");
    EXPECT_EQ(*store.get("veltrin/prowlarrApiKey"), "key");
}

// A secrets file that exists but does not read is never written over: the store, a save and a
// start all say so, and every byte of it stays.
TEST(FileSecretStore, UnreadableFileIsNeverWrittenOver) {
    TempDir dir;
    const auto file = dir.path() / "secrets.json";
    // Valid entries followed by 200000-deep nesting. The later tests require the whole file to be
    // refused, not read in part.
    const std::string deep = R"({"veltrin/prowlarrApiKey":"key","x":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    for (const std::string& bad :
         {deep, std::string(R"({"veltrin/prowlarrApiKey":"key",)"), std::string(R"(["key"])")}) {
        SCOPED_TRACE(bad.substr(0, 40));
        write_text(file, bad);
        FileSecretStore store(file);
        auto got = store.get(kSecretProwlarrKey);
        ASSERT_FALSE(got);
        EXPECT_NE(
            got.error().message().find("the secrets file " + file.string() + " cannot be read ("),
            std::string::npos)
            << got.error().message();
        // A write fails too, as an Io error, rather than replacing the unreadable file with a new
        // one.
        auto set = store.set(kSecretQbitPassword, "pw");
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind, AppError::Kind::Io);
        EXPECT_NE(set.error().message().find("it was left as it is"), std::string::npos);

        Config c;
        c.qbitCategory = "after";
        c.qbitPassword = "pw";
        // The save stops at the secrets step, so no `config.json` is created.
        auto saved = save_config(dir.path(), c, store);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message().rfind("io error: the secrets file", 0), 0u)
            << saved.error().message();
        EXPECT_FALSE(std::filesystem::exists(config_path(dir.path())));

        testing::internal::CaptureStderr();
        // Loading falls back to the default config and reports on stderr that the secrets file
        // cannot be read and the load starts empty.
        Config loaded = load_config(dir.path(), store);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded, Config{});
        EXPECT_NE(said.find("cannot be read"), std::string::npos) << said;
        EXPECT_NE(said.find("start empty"), std::string::npos) << said;
        // After store reads, a save and a load, the bad file still has every byte.
        EXPECT_EQ(read_text(file), bad);
    }
}

// A store may keep the file's bytes encoded (the Windows one encrypts them): every read and write
// goes through the codec, and bytes that do not decode are a file that cannot be read.
TEST(FileSecretStore, EncodedFileGoesThroughTheCodecAndIsNeverWrittenOverWhenItDoesNotDecode) {
    class Reversed : public FileSecretStore {
      public:
        using FileSecretStore::FileSecretStore;

      protected:
        // Accepts only bytes that start with `R:` and reverses them without that prefix. For
        // example `R:cba` decodes to `abc`, because `rend() - 2` stops before the `:` and `R` at
        // the end of the reversed run.
        Result<std::string> decode(std::string b) const override {
            if (!b.starts_with("R:")) return fail(AppError::other("not reversed"));
            return std::string(b.rbegin(), b.rend() - 2);
        }
        // The inverse: `abc` encodes to `R:cba`.
        Result<std::string> encode(std::string t) const override {
            return "R:" + std::string(t.rbegin(), t.rend());
        }
    };
    TempDir dir;
    const auto file = dir.path() / "secrets.json";
    Reversed store(file);
    ASSERT_TRUE(store.set(kSecretQbitPassword, "pw-1"));
    // Stages a generation 2 set holding a new key, over generation 0. The earlier values are kept
    // under `previous` in the same file.
    ASSERT_TRUE(store.stage({2, {{kSecretProwlarrKey, "key-2"}}}, 0));
    std::string on_disk = read_text(file);
    ASSERT_TRUE(on_disk.starts_with("R:"));
    // Undoes the encoding by hand, which shows that the bytes on disk are the encoded form of
    // plain JSON.
    auto doc = parse_json<Json>(std::string(on_disk.rbegin(), on_disk.rend() - 2));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)[kSecretProwlarrKey], "key-2");
    EXPECT_EQ((*doc)["previous"][kSecretQbitPassword], "pw-1");
    // A plain `get` reads the newly staged value.
    EXPECT_EQ(*store.get(kSecretProwlarrKey), "key-2");
    // `read_set` for generation 0 gives the earlier set, which still holds `pw-1`.
    EXPECT_EQ((*store.read_set(0, {}))->values[kSecretQbitPassword], "pw-1");

    const std::string plain = R"({"veltrin/prowlarrApiKey":"key"})";
    // Plain JSON lacks the `R:` prefix, so the store cannot decode it.
    write_text(file, plain);
    auto got = store.get(kSecretProwlarrKey);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("the secrets file " + file.string() +
                                         " cannot be read (not reversed); it was left as it is"),
              std::string::npos)
        << got.error().message();
    // `set` and `settle` both refuse a file that does not decode, and leave its bytes as they are.
    EXPECT_FALSE(store.set(kSecretProwlarrKey, "new"));
    EXPECT_FALSE(store.settle(2));
    EXPECT_EQ(read_text(file), plain);
}

namespace {

// Directory entries sorted by name, so the result can be compared with a fixed list.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Config prowlarr_at(const std::string& host, const std::string& key) {
    Config c;
    c.prowlarrUrl = "http://" + host + ":9696";
    c.prowlarrApiKey = key;
    return c;
}

}  // namespace

// A save is staged secrets, then the settings file: whichever step a crash stops, a start reads
// the address and the key of one save.
TEST(SettingsSave, EachStepOfASaveLeavesOnePair) {
    TempDir dir;
    FileSecretStore store(dir.path() / "secrets.json");
    ASSERT_TRUE(save_config(dir.path(), prowlarr_at("a", "key-a"), store));
    // The first save stamps `config.json` with generation 1.
    EXPECT_NE(read_text(config_path(dir.path())).find("\"generation\": 1"), std::string::npos);

    // Stopped after staging: the file still names the first save.
    SecretSet staged{2, {{kSecretProwlarrKey, "key-b"}, {kSecretQbitPassword, ""}}};
    // Stages generation 2 over generation 1 without touching `config.json`, as if the program
    // stopped right after staging.
    ASSERT_TRUE(store.stage(staged, 1));
    // The file still names generation 1, so load pairs address `a` with `key-a`.
    EXPECT_EQ(load_config(dir.path(), store), prowlarr_at("a", "key-a"));

    // Stopped after the commit, before the older set was dropped.
    Config b = prowlarr_at("b", "key-b");
    Config on_disk = b;
    on_disk.prowlarrApiKey.clear();
    // Writes by hand the file a commit would write: address `b`, blank key and generation 2. This
    // is the state of a stop before settling.
    OJson doc = to_json(on_disk);
    doc["generation"] = 2;
    write_text(config_path(dir.path()), pretty(doc));
    // The file now names generation 2, so load takes the staged `key-b`.
    EXPECT_EQ(load_config(dir.path(), store), b);

    // The next save starts from the committed one and leaves a single set.
    ASSERT_TRUE(save_config(dir.path(), prowlarr_at("c", "key-c"), store));
    EXPECT_EQ(load_config(dir.path(), store), prowlarr_at("c", "key-c"));
    auto secrets = read_text(dir.path() / "secrets.json");
    EXPECT_EQ(secrets.find("previous"), std::string::npos) << secrets;
    EXPECT_EQ(secrets.find("key-a"), std::string::npos) << secrets;
    EXPECT_EQ(secrets.find("key-b"), std::string::npos) << secrets;

    // Settings whose secrets are not in the store (a file from elsewhere) get none, not others.
    write_text(dir.path() / "secrets.json", R"({"generation": 9, "veltrin/prowlarrApiKey": "x"})");
    // The store now claims generation 9 while the file names another one, so the two do not match.
    testing::internal::CaptureStderr();
    Config loaded = load_config(dir.path(), store);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.prowlarrUrl, "http://c:9696");
    EXPECT_EQ(loaded.prowlarrApiKey, "");
    // A mismatch gives blank secrets and one stderr line, rather than keys from some other save.
    EXPECT_NE(said.find("holds no secrets saved with config.json"), std::string::npos) << said;
}

// A data folder written before saves had generations loads with every value, and its first save
// moves it to the new form.
TEST(SettingsSave, OlderDataFolderLoadsWithAllValues) {
    TempDir dir;
    // A file written before generations existed: no `generation` key, with the secret fields
    // blank.
    write_text(config_path(dir.path()),
               "{\n  \"prowlarrUrl\": \"http://p:9696\",\n  \"prowlarrApiKey\": \"\",\n"
               "  \"qbitUsername\": \"admin\",\n  \"qbitPassword\": \"\",\n"
               "  \"qbitCategory\": \"tv\"\n}");
    // A flat secrets file, with no generation and no `previous` section.
    write_text(dir.path() / "secrets.json",
               R"({"veltrin/prowlarrApiKey": "old-key", "veltrin/qbitPassword": "old-pw"})");
    FileSecretStore store(dir.path() / "secrets.json");
    Config want;
    want.prowlarrUrl = "http://p:9696";
    want.prowlarrApiKey = "old-key";
    want.qbitUsername = "admin";
    want.qbitPassword = "old-pw";
    want.qbitCategory = "tv";
    EXPECT_EQ(load_config(dir.path(), store), want);
    ASSERT_TRUE(save_config(dir.path(), want, store));
    // After one save in the new form, the same values still load.
    EXPECT_EQ(load_config(dir.path(), store), want);
    EXPECT_EQ(*store.get(kSecretQbitPassword), "old-pw");
}

TEST(SettingsSave, StaleTemporaryFilesGoAtStart) {
    TempDir dir;
    MemorySecrets secrets;
    ASSERT_TRUE(save_config(dir.path(), prowlarr_at("a", "k"), secrets));
    // Leftovers of interrupted writes. Only the `.tmp-` names of the program's own files are
    // removed at load.
    write_text(dir.path() / "config.json.tmp-1f2e", R"({"prowlarrUrl":"half)");
    write_text(dir.path() / "secrets.json.tmp-99", R"({"veltrin/prowlarrApiKey":"leaked"})");
    write_text(dir.path() / "notes.json.tmp-3", "not ours");
    EXPECT_EQ(load_config(dir.path(), secrets), prowlarr_at("a", "k"));
    // `notes.json.tmp-3` is not an own file and stays. `settings.lock` is left by the save/load
    // locking.
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"config.json", "notes.json.tmp-3", "settings.lock"}));
}

// Kills a child that saves two alternating servers, each save with its own key, at random
// moments; every start after a kill must read the address and the key of one save.
TEST(SettingsSave, KilledSavesNeverLeaveATornPair) {
    TempDir dir;
    const auto data = dir.path() / "data";
    // A fresh random seed each run varies the kill moments from run to run.
    std::mt19937 rng(std::random_device{}());
    int staged_left = 0, temporaries_left = 0;
    constexpr int kKills = 200;
    for (int round = 0; round < kKills; ++round) {
        // Each round forks a child that saves in a loop until the parent kills it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FileSecretStore store(data / "secrets.json");
            for (long i = 0;; ++i) {
                // Each save number n is unique across rounds. Odd n goes to `prowlarr-b` and even
                // n to `prowlarr-a`.
                long n = round * 1000000L + i;
                Config c =
                    prowlarr_at(n % 2 ? "prowlarr-b" : "prowlarr-a", fmt::format("key-{}", n));
                // The address ends with `/n`, so a loaded config shows which save it came from.
                c.prowlarrUrl += fmt::format("/{}", n);
                c.qbitPassword = fmt::format("pw-{}", n);
                // A failed save makes the child exit with status 3. The parent's WIFSIGNALED check
                // then fails the test, because the child was not killed.
                if (!save_config(data, c, store)) _exit(3);
            }
        }
        // Kills after a random 0 to 50 ms, to land at different steps of a save.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;

        // A `previous` section left behind means the kill came between staging and settling. The
        // counts only feed the printed figures.
        if (std::filesystem::exists(data / "secrets.json") &&
            read_text(data / "secrets.json").find("previous") != std::string::npos)
            ++staged_left;
        if (std::filesystem::exists(data)) {
            for (const auto& name : files_in(data))
                if (name.find(".tmp-") != std::string::npos) {
                    ++temporaries_left;
                    break;
                }
        }

        FileSecretStore store(data / "secrets.json");
        Config loaded = load_config(data, store);
        // An empty key means no save finished, and then everything must be the default.
        if (loaded.prowlarrApiKey.empty()) {  // killed before the first save ended
            ASSERT_EQ(loaded, Config{}) << "round " << round;
            continue;
        }
        std::string n = loaded.prowlarrUrl.substr(loaded.prowlarrUrl.rfind('/') + 1);
        ASSERT_EQ(loaded.prowlarrApiKey, "key-" + n) << "round " << round;
        ASSERT_EQ(loaded.qbitPassword, "pw-" + n) << "round " << round;
        ASSERT_EQ(loaded.prowlarrUrl.find(std::stol(n) % 2 ? "prowlarr-b" : "prowlarr-a"), 7u);
        // Loading after a kill has removed every leftover temporary file.
        for (const auto& name : files_in(data))
            ASSERT_EQ(name.find(".tmp-"), std::string::npos) << name << " after round " << round;
    }
    std::cout << "[ figures  ] " << kKills << " kills: " << staged_left
              << " between staging and settling, " << temporaries_left
              << " with temporary files left; no torn pair" << std::endl;
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    auto p = dir.path() / "sub" / "f.json";
    // The parent folder `sub` is created by the write. A long file followed by a short one shows
    // that the replace leaves no stale tail.
    ASSERT_TRUE(write_file_atomic(p, std::string(100000, 'a')));
    ASSERT_TRUE(write_file_atomic(p, "short"));
    EXPECT_EQ(read_text(p), "short");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(p.parent_path())) (void)e, ++files;
    // Only the target file is left; no temporary files remain.
    EXPECT_EQ(files, 1);
}

TEST(WriteFileAtomic, UnwritableFolderIsAnIoError) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    // The parent path is a regular file, so the folder cannot be made and the write fails as Io.
    auto s = write_file_atomic(dir.path() / "file" / "config.json", "{}");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, AppError::Kind::Io);
    EXPECT_EQ(s.error().message().rfind("io error: ", 0), 0u);
}

TEST(DataFolder, UserOnlyFolderAndFiles) {
    namespace fs = std::filesystem;
    TempDir dir;
    const auto data = dir.path() / "data";
    // Asserts that `stat` succeeds and returns only the permission bits.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    const char* own[] = {"veltrin.db",  "veltrin.db-wal", "veltrin.db-shm",
                         "config.json", "secrets.json",   "settings.lock"};
    {
        // A folder Veltrin makes is private whatever the umask.
        const mode_t umask_before = ::umask(0);
        auto app = build_app_state(data, Services{}, RunMode::Invoke, {kernel_module()});
        ::umask(umask_before);
        ASSERT_TRUE(app) << app.error().message();
        // A save writes `config.json`, `secrets.json` and `settings.lock`, so every own file
        // exists before modes are checked.
        ASSERT_TRUE((*app)->set_config(prowlarr_at("p", "k")));
        EXPECT_EQ(mode(data), 0700u);
        for (const char* name : own) EXPECT_EQ(mode(data / name), 0600u) << name;
    }
    // Files an earlier version left readable to others are tightened at the next start; the
    // folder keeps the mode the user gave it, and one line says it is open to others.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    // Makes sure the WAL file exists, so it is loosened along with the rest and then checked after
    // the restart.
    write_text(data / "veltrin.db-wal", "");
    for (const auto& name : files_in(data)) ASSERT_EQ(::chmod((data / name).c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    // The restart tightens own files to 0600 but leaves the folder at the mode the user set, and
    // writes one line saying so.
    auto app = build_app_state(data, Services{}, RunMode::Invoke, {kernel_module()});
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ((*app)->config(), prowlarr_at("p", "k"));
    EXPECT_EQ(mode(data), 0755u);
    for (const char* name : own) EXPECT_EQ(mode(data / name), 0600u) << name;
    EXPECT_EQ(said, fmt::format("[veltrin] the data folder {} is open to other users (mode 0755); "
                                "it is left as it is, and Veltrin's own files in it are readable "
                                "by you only\n",
                                data.string()))
        << said;
}

// Pointed at a folder the user keeps other things in, Veltrin makes only its own files private.
TEST(DataFolder, TheUsersOtherFilesAndTheFolderKeepTheirModes) {
    namespace fs = std::filesystem;
    TempDir dir;
    // A user's site folder, with a subfolder and other files, used as the data folder.
    const auto data = dir.path() / "site";
    fs::create_directories(data / "assets");
    const auto outside = dir.path() / "shared-notes";
    write_text(outside, "notes");
    struct Entry {
        const char* name;
        mode_t before;
        mode_t after;
    };
    // The user's files, a link whose name is Veltrin's (its target is not Veltrin's to change),
    // and Veltrin's own files left readable by an older version or another program.
    const Entry entries[] = {{"index.html", 0664, 0664},
                             {"script.sh", 0755, 0755},
                             {"config.json.bak", 0644, 0644},
                             {"veltrin.db.old", 0644, 0644},
                             {"config.json.invalid.x", 0644, 0644},
                             {"config.json", 0644, 0600},
                             {"config.json.invalid", 0640, 0600},
                             {"config.json.invalid.7", 0604, 0600},
                             {"secret-store", 0644, 0600},
                             {"settings.lock", 0660, 0600},
                             {"serve-token.tmp-5a", 0644, 0600}};
    for (const auto& e : entries) {
        write_text(data / e.name, e.name == std::string("config.json") ? "{}" : "x");
        ASSERT_EQ(::chmod((data / e.name).c_str(), e.before), 0) << e.name;
    }
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // `serve-token` is an own name, but here it is a link. The check on `outside` shows the file
    // it points to is not changed.
    fs::create_symlink(outside, data / "serve-token");
    ASSERT_EQ(::chmod((data / "assets").c_str(), 0775), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0775), 0);

    // Masks with 07777 so setuid, setgid and sticky bits would also show up in the comparisons.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    testing::internal::CaptureStderr();
    {
        auto app = build_app_state(data, Services{}, RunMode::Invoke, {kernel_module()});
        ASSERT_TRUE(app) << app.error().message();
    }
    std::string said = testing::internal::GetCapturedStderr();
    for (const auto& e : entries) EXPECT_EQ(mode(data / e.name), e.after) << e.name;
    EXPECT_EQ(mode(outside), 0644u);
    EXPECT_EQ(mode(data / "assets"), 0775u);
    EXPECT_EQ(mode(data), 0775u);
    // The database is created at 0600 even though it did not exist before.
    EXPECT_EQ(mode(data / "veltrin.db"), 0600u);
    // The only stderr line is the one about the folder being open to others.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("is open to other users (mode 0775)"), std::string::npos) << said;
}

TEST(DataFolder, OwnFileNames) {
    // Own names include the fixed names, the database side files, numbered `.invalid` copies and
    // `.tmp-` temporaries of own files.
    for (const char* name :
         {"config.json", "secrets.json", "secret-store", "settings.lock", "serve-token",
          "veltrin.db", "veltrin.db-wal", "veltrin.db-shm", "veltrin.db-journal",
          "config.json.invalid", "config.json.invalid.2", "config.json.invalid.12",
          "config.json.tmp-3f", "secrets.json.tmp-0", "serve-token.tmp-a1"})
        EXPECT_TRUE(is_own_file(name)) << name;
    // Near misses are refused: an `.invalid.` suffix that is empty or has a letter, other
    // extensions, other case, a leading dot, the empty name, and `.tmp-` on a name that is not an
    // own file.
    for (const char* name :
         {"index.html", "script.sh", "config.json.bak", "config.jsonx", "config.json.invalid.",
          "config.json.invalid.2b", "config.json.invalidx", "veltrin.db.old", "veltrin.db-wal2",
          "notes.json.tmp-3", "Config.json", ".config.json", ""})
        EXPECT_FALSE(is_own_file(name)) << name;
}
