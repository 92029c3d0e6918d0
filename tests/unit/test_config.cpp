#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "core/base/files.h"
#include "core/kernel/config.h"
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
    std::map<std::string, std::string> values;
    bool fail_writes = false;
    Result<std::string> get(const std::string& name) override {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
    Status set(const std::string& name, const std::string& value) override {
        if (fail_writes) return fail(AppError::other("keyring locked"));
        values[name] = value;
        return {};
    }
    std::string where() const override { return "memory"; }
};

// A keyring whose writes take as long as the test wants: each set() waits for `release`.
class HeldSecrets : public SecretStore {
  public:
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::once_flag entered_once;

    Result<std::string> get(const std::string&) override { return std::string(); }
    Status set(const std::string&, const std::string&) override {
        std::call_once(entered_once, [&] { entered.set_value(); });
        if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return fail(AppError::other("keyring never answered"));
        return {};
    }
    std::string where() const override { return "held"; }
};

}  // namespace

TEST(ConfigReading, AcceptedDocuments) {
    struct Case {
        const char* doc;
        std::function<void(const Config&)> check;
    } cases[] = {
        {R"({"qbitUrl":"http://nas:8081"})",
         [](const Config& c) {
             Config want;
             want.qbitUrl = "http://nas:8081";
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
        EXPECT_NE(c.error().text.find(tc.fragment), std::string::npos) << c.error().text;
    }
}

TEST(ConfigWriting, KindsAreWrittenAsTheirWords) {
    Config c;
    c.seedPolicy = to_string(SeedPolicy::Ratio);
    c.medicMode = to_string(MedicMode::Off);
    auto j = to_json(c);
    EXPECT_EQ(j["seedPolicy"], "ratio");
    EXPECT_EQ(j["medicMode"], "off");
    EXPECT_EQ(to_json(Config{})["seedPolicy"], "default");
    EXPECT_EQ(to_json(Config{})["medicMode"], "propose");
    auto back = config_from_text(j.dump());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
}

TEST(ConfigWriting, KeyOrderAndFormat) {
    TempDir dir;
    MemorySecrets secrets;
    Config c;
    c.prowlarrApiKey = "k";
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    std::string text = read_text(config_path(dir.path()));
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(
        text.rfind("{\n  \"prowlarrUrl\": \"http://127.0.0.1:9696\",\n  \"prowlarrApiKey\": \"\",",
                   0),
        0u)
        << text;
    const char* order[] = {"prowlarrUrl",
                           "prowlarrApiKey",
                           "qbitUrl",
                           "qbitUsername",
                           "qbitPassword",
                           "qbitCategory",
                           "seedPolicy",
                           "seedRatio",
                           "savePathMovies",
                           "savePathTv",
                           "addPaused",
                           "defaultQuality",
                           "resolutions",
                           "codec",
                           "maxSizeGb",
                           "allowSeasonPacks",
                           "schedulerMinutes",
                           "notifyOnGrab",
                           "closeToTray",
                           "agentBaseUrl",
                           "agentModel",
                           "agentApiKey",
                           "agentEnabled",
                           "agentMinFreeDiskGb",
                           "medicMode"};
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
    std::string text = read_text(config_path(dir.path()));
    EXPECT_EQ(text.find("apikey-123"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(secrets.values[kSecretQbitPassword], "hunter2");
    EXPECT_EQ(load_config(dir.path(), secrets), c);
}

TEST(ConfigFile, OlderFileWithReadablePasswordMovesAtNextSave) {
    TempDir dir;
    MemorySecrets secrets;
    write_text(config_path(dir.path()), R"({"qbitPassword":"old-secret","qbitUsername":"admin"})");
    Config c = load_config(dir.path(), secrets);
    EXPECT_EQ(c.qbitPassword, "old-secret");
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    EXPECT_EQ(read_text(config_path(dir.path())).find("old-secret"), std::string::npos);
    EXPECT_EQ(secrets.values[kSecretQbitPassword], "old-secret");
    EXPECT_EQ(load_config(dir.path(), secrets).qbitPassword, "old-secret");
}

TEST(ConfigFile, MissingFileGivesDefaults) {
    TempDir dir;
    MemorySecrets secrets;
    EXPECT_EQ(load_config(dir.path(), secrets), Config{});
    EXPECT_FALSE(std::filesystem::exists(config_path(dir.path())));
}

TEST(ConfigFile, InvalidFileIsKeptAsideAndDefaultsAreUsed) {
    TempDir dir;
    MemorySecrets secrets;
    const auto path = config_path(dir.path());
    const auto aside = dir.path() / "config.json.invalid";
    const std::string deep = R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    for (const char* bad : {"not json", R"({"schedulerMinutes":-1})", R"({"a":1,"a":2})",
                            R"({"seedPolicy":3,"qbitCategory":"tv"})", deep.c_str(), "\xff\xfe{"}) {
        SCOPED_TRACE(bad);
        write_text(path, bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_config(dir.path(), secrets), Config{});
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("config.json could not be read ("), std::string::npos) << said;
        EXPECT_NE(said.find("kept it as config.json.invalid"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(read_text(aside), bad);  // replaces the one kept before
    }

    // The next save writes a good file and leaves the kept one alone.
    Config c;
    c.qbitCategory = "after";
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    EXPECT_EQ(load_config(dir.path(), secrets), c);
    EXPECT_EQ(read_text(aside), "\xff\xfe{");
}

TEST(ConfigFile, UnknownKeysDisappearAtNextSave) {
    TempDir dir;
    MemorySecrets secrets;
    write_text(config_path(dir.path()), R"({"theme":"dark","qbitCategory":"tv"})");
    Config c = load_config(dir.path(), secrets);
    ASSERT_TRUE(save_config(dir.path(), c, secrets));
    auto text = read_text(config_path(dir.path()));
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_NE(text.find("\"qbitCategory\": \"tv\""), std::string::npos);
}

TEST(ConfigFile, FailedSecretWriteLeavesFileUntouched) {
    TempDir dir;
    MemorySecrets secrets;
    write_text(config_path(dir.path()), R"({"qbitCategory":"before"})");
    secrets.fail_writes = true;
    Config c;
    c.qbitCategory = "after";
    auto s = save_config(dir.path(), c, secrets);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, AppError::Kind::Io);
    EXPECT_EQ(read_text(config_path(dir.path())), R"({"qbitCategory":"before"})");
}

TEST(SettingsSave, ReadersNeverWaitForTheKeyring) {
    using namespace std::chrono_literals;
    auto secrets = std::make_shared<HeldSecrets>();
    auto entered = secrets->entered.get_future();
    Services services;
    services.secrets = secrets;
    test::AppFixture fx({}, services);
    ASSERT_TRUE(fx.app) << fx.error;

    Config next = fx.app->config();
    next.qbitCategory = "tv";
    next.qbitPassword = "pw";
    auto saved = std::async(std::launch::async, [&] { return fx.app->set_config(next); });
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);

    // While the keyring holds the save, other threads read the settings in force at once.
    auto read = std::async(std::launch::async, [&] {
        auto tried = fx.app->try_config();
        return std::pair{fx.app->config().qbitCategory, tried ? tried->qbitCategory : "(busy)"};
    });
    bool answered = read.wait_for(30s) == std::future_status::ready;  // a hang guard
    secrets->release.set_value();
    ASSERT_TRUE(answered);
    auto [category, tried_category] = read.get();
    EXPECT_EQ(category, "veltrin");
    EXPECT_EQ(tried_category, "veltrin");
    ASSERT_EQ(saved.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(saved.get());
    EXPECT_EQ(fx.app->config().qbitCategory, "tv");
    EXPECT_EQ(fx.app->config().qbitPassword, "pw");
}

TEST(FileSecretStore, UserOnlyFileAndRoundTrip) {
    TempDir dir;
    FileSecretStore store(dir.path() / "secrets.json");
    EXPECT_EQ(*store.get("veltrin/qbitPassword"), "");
    ASSERT_TRUE(store.set("veltrin/qbitPassword", "pw"));
    ASSERT_TRUE(store.set("veltrin/prowlarrApiKey", "key"));
    EXPECT_EQ(*store.get("veltrin/qbitPassword"), "pw");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(store.set("veltrin/qbitPassword", ""));
    EXPECT_EQ(*store.get("veltrin/qbitPassword"), "");
    EXPECT_EQ(*store.get("veltrin/prowlarrApiKey"), "key");

    // A file nested too deep reads as empty, like any unreadable one.
    write_text(dir.path() / "secrets.json", R"({"veltrin/prowlarrApiKey":"key","x":)" +
                                                std::string(200000, '[') +
                                                std::string(200000, ']') + "}");
    EXPECT_EQ(*store.get("veltrin/prowlarrApiKey"), "");
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    auto p = dir.path() / "sub" / "f.json";
    ASSERT_TRUE(write_file_atomic(p, std::string(100000, 'a')));
    ASSERT_TRUE(write_file_atomic(p, "short"));
    EXPECT_EQ(read_text(p), "short");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(p.parent_path())) (void)e, ++files;
    EXPECT_EQ(files, 1);
}

TEST(WriteFileAtomic, UnwritableFolderIsAnIoError) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    auto s = write_file_atomic(dir.path() / "file" / "config.json", "{}");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, AppError::Kind::Io);
    EXPECT_EQ(s.error().message().rfind("io error: ", 0), 0u);
}
