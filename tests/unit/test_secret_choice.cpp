// Which store keeps a data folder's secrets, and that it stays that store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "core/base/json.h"
#include "core/kernel/app.h"
#include "core/kernel/config.h"
#include "core/kernel/module.h"
#include "platform/secret_choice.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;
using namespace std::chrono_literals;

namespace {

// A keyring that may answer late (its first call takes `delay`, as one that starts or is
// unlocked on demand), or not at all (as a locked or stopped Secret Service).
class TestKeyring : public SecretStore {
  public:
    // Secrets by name: get gives an empty string for a name that is not here, and set with an
    // empty value removes the entry.
    std::map<std::string, std::string> items;
    // Slows only the next get or set, because answer() swaps it back to zero as it sleeps.
    std::chrono::milliseconds delay{0};
    // While false, every get and set fails after being counted, so the store looks locked or
    // stopped.
    bool reachable = true;
    // Counts every get and set attempt, including failed ones; the unreachable test resets it to
    // see how often load_config asks.
    int calls = 0;

    // A missing name is not an error; it reads as an empty string, the same as an empty secret.
    Result<std::string> get(const std::string& name) override {
        TRY_STATUS(answer());
        auto it = items.find(name);
        return it == items.end() ? std::string() : it->second;
    }
    // Clearing a secret erases it rather than storing an empty string.
    Status set(const std::string& name, const std::string& value) override {
        TRY_STATUS(answer());
        if (value.empty())
            items.erase(name);
        else
            items[name] = value;
        return {};
    }
    std::string where() const override { return "the test keyring"; }

  private:
    // Shared gate for get and set: it counts the call, sleeps the pending delay once, then fails
    // if unreachable. The save test expects its error text quoted inside the save error message.
    Status answer() {
        ++calls;
        // std::exchange returns the delay and leaves zero behind, so only the first call after a
        // delay is set is slow.
        std::this_thread::sleep_for(std::exchange(delay, std::chrono::milliseconds(0)));
        if (!reachable)
            return fail(AppError::other("keyring: Cannot autolaunch D-Bus without X11 $DISPLAY"));
        return {};
    }
};

// A plain secrets file as found before any store is chosen; load_config reads these names into
// prowlarrApiKey and qbitPassword.
const char* kLegacySecrets =
    R"({"veltrin/prowlarrApiKey": "pk-1", "veltrin/qbitPassword": "qp-1"})";

}  // namespace

// With no recorded choice and a keyring that answers, the keyring is chosen and recorded, and the
// file's secrets are copied into it and removed from the file.
TEST(SecretChoice, FirstStartTakesAnAnsweringKeyringAndMovesTheFileSecretsThereOnce) {
    TempDir dir;
    write_text(dir.path() / "secrets.json", kLegacySecrets);
    auto keyring = std::make_shared<TestKeyring>();

    // stderr is captured around the choice so that the one-time move notice can be checked.
    testing::internal::CaptureStderr();
    auto store = platform::secret_store_for(dir.path(), keyring);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("[veltrin] moved the secrets from " +
                        (dir.path() / "secrets.json").string() + " to the test keyring"),
              std::string::npos)
        << said;
    EXPECT_EQ(store->where(), "the test keyring");
    // The choice file records the store kind, here "keyring" with a trailing newline.
    EXPECT_EQ(read_text(platform::secret_choice_path(dir.path())), "keyring\n");
    EXPECT_EQ(keyring->items["veltrin/prowlarrApiKey"], "pk-1");
    EXPECT_EQ(keyring->items["veltrin/qbitPassword"], "qp-1");
    // The file may stay; only the moved keys must be gone from it.
    auto left = parse_json<Json>(read_text(dir.path() / "secrets.json"));
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->contains("veltrin/prowlarrApiKey")) << left->dump();

    // load_config takes its secrets from the store it is given, so these values can only have come
    // from the keyring.
    Config c = load_config(dir.path(), *store);
    EXPECT_EQ(c.prowlarrApiKey, "pk-1");
    EXPECT_EQ(c.qbitPassword, "qp-1");

    // The next start moves nothing again and says nothing.
    write_text(dir.path() / "secrets.json", kLegacySecrets);
    // Rewriting the old secrets before this start shows that a recorded choice moves nothing and
    // prints nothing, even with secrets in the file.
    testing::internal::CaptureStderr();
    store = platform::secret_store_for(dir.path(), keyring);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store->where(), "the test keyring");
}

// A keyring already recorded as the choice is kept even when its first answer takes over five
// seconds; the file store is not used in its place.
TEST(SecretChoice, AKeyringThatAnswersAfterFiveSecondsKeepsTheSession) {
    TempDir dir;
    auto keyring = std::make_shared<TestKeyring>();
    keyring->items = {{"veltrin/prowlarrApiKey", "pk-slow"}, {"veltrin/qbitPassword", "qp-slow"}};
    auto first = platform::secret_store_for(dir.path(), keyring);
    ASSERT_EQ(first->where(), "the test keyring");

    // Set after the first choice, so only the next call, made during this start, waits 5.2
    // seconds.
    keyring->delay = 5200ms;
    auto store = platform::secret_store_for(dir.path(), keyring);
    EXPECT_EQ(store->where(), "the test keyring");
    Config c = load_config(dir.path(), *store);
    EXPECT_EQ(c.prowlarrApiKey, "pk-slow");
    EXPECT_EQ(c.qbitPassword, "qp-slow");
    // The slow answer never leads to a secrets.json being written.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets.json"));
}

// A chosen keyring that stops answering still stays the store: reads come back empty with one
// warning, and saves fail whole.
TEST(SecretChoice, AChosenKeyringThatCannotBeReachedFailsSavesAndNothingGoesToTheFile) {
    TempDir dir;
    auto keyring = std::make_shared<TestKeyring>();
    keyring->items = {{"veltrin/prowlarrApiKey", "pk-2"}};
    ASSERT_EQ(platform::secret_store_for(dir.path(), keyring)->where(), "the test keyring");

    keyring->reachable = false;  // locked, or its service stopped
    auto store = platform::secret_store_for(dir.path(), keyring);
    EXPECT_EQ(store->where(), "the test keyring");

    testing::internal::CaptureStderr();
    // Reset so that only load_config's calls are counted by the check below.
    keyring->calls = 0;
    Config c = load_config(dir.path(), *store);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(keyring->calls, 1);  // one wait for an unreachable keyring, not one per secret
    EXPECT_EQ(c.prowlarrApiKey, "");
    EXPECT_NE(said.find("the test keyring keeps this data folder's secrets and cannot be reached"),
              std::string::npos)
        << said;

    c.prowlarrApiKey = "pk-new";
    c.qbitUrl = "http://10.0.0.5:8080";
    // The save must fail before anything is written: no secrets file, no config file, and the
    // keyring keeps its old value.
    auto saved = save_config(dir.path(), c, *store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "io error: the test keyring keeps this data folder's secrets and cannot be reached "
              "(keyring: Cannot autolaunch D-Bus without X11 $DISPLAY); nothing was saved — "
              "unlock the keyring or start its service and try again (the secrets never go to a "
              "file instead)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets.json"));
    EXPECT_FALSE(std::filesystem::exists(config_path(dir.path())));
    EXPECT_EQ(keyring->items["veltrin/prowlarrApiKey"], "pk-2");
}

// A keyring that does not answer on first start makes the file the recorded choice, and later
// starts keep the file even once the keyring answers.
TEST(SecretChoice, WithoutAKeyringTheFileIsChosenAndKeptWhenAKeyringAppearsLater) {
    TempDir dir;
    auto keyring = std::make_shared<TestKeyring>();
    keyring->reachable = false;
    testing::internal::CaptureStderr();
    auto store = platform::secret_store_for(dir.path(), keyring);
    std::string said = testing::internal::GetCapturedStderr();
    // The file store's where() is the full path of secrets.json.
    EXPECT_EQ(store->where(), (dir.path() / "secrets.json").string());
    EXPECT_NE(said.find("the desktop keyring did not answer"), std::string::npos) << said;
    EXPECT_EQ(read_text(platform::secret_choice_path(dir.path())), "file\n");

    Config c;
    c.prowlarrApiKey = "pk-file";
    ASSERT_TRUE(save_config(dir.path(), c, *store));

    keyring->reachable = true;
    // A stale keyring value shows that reads go to the file and that the keyring is never written.
    keyring->items = {{"veltrin/prowlarrApiKey", "stale"}};
    store = platform::secret_store_for(dir.path(), keyring);
    EXPECT_EQ(store->where(), (dir.path() / "secrets.json").string());
    EXPECT_EQ(load_config(dir.path(), *store).prowlarrApiKey, "pk-file");
    EXPECT_EQ(keyring->items["veltrin/prowlarrApiKey"], "stale");  // never written to

    // A build without a keyring on a folder that chose one reads and saves nothing elsewhere.
    TempDir other;
    write_text(platform::secret_choice_path(other.path()), "keyring\n");
    // With no keyring at all and a recorded keyring choice, the returned store fails saves rather
    // than falling back to the file.
    auto none = platform::secret_store_for(other.path(), nullptr);
    EXPECT_FALSE(save_config(other.path(), c, *none));
    EXPECT_FALSE(std::filesystem::exists(other.path() / "secrets.json"));
}

// The platform may give its own file store (Windows encrypts the file): it is the one chosen and
// kept, and the plain secrets file is never written.
TEST(SecretChoice, AGivenFileStoreTakesThePlaceOfTheSecretsFile) {
    // With a platform file store given and the keyring unreachable, the given store is chosen,
    // recorded as "file", and returned again on later starts.
    TempDir dir;
    auto keyring = std::make_shared<TestKeyring>();
    keyring->reachable = false;
    std::shared_ptr<SecretStore> given = std::make_shared<FileSecretStore>(dir.path() / "given");
    testing::internal::CaptureStderr();
    auto store = platform::secret_store_for(dir.path(), keyring, given);
    std::string said = testing::internal::GetCapturedStderr();
    // The very same shared_ptr comes back, not a new store.
    EXPECT_EQ(store, given);
    EXPECT_NE(said.find("keeps its secrets in " + given->where()), std::string::npos) << said;
    EXPECT_EQ(read_text(platform::secret_choice_path(dir.path())), "file\n");

    Config c;
    c.prowlarrApiKey = "pk-given";
    ASSERT_TRUE(save_config(dir.path(), c, *store));
    // On the next start, the "file" choice maps back to the given store.
    EXPECT_EQ(platform::secret_store_for(dir.path(), keyring, given), given);
    EXPECT_EQ(load_config(dir.path(), *given).prowlarrApiKey, "pk-given");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets.json"));
}

// On a new data folder the choice is the first file written: the folder it makes is private, so
// the start that follows finds nothing to say about it.
TEST(SecretChoice, TheFirstFileOfANewDataFolderMakesItPrivate) {
    // The data folder is two levels under the temp dir, and neither level exists yet.
    TempDir dir;
    const auto data = dir.path() / "share" / "veltrin";
    // With umask 022, a directory made with default permissions would be 0755, so a 0700 result
    // shows the mode was set on purpose; the old umask is restored after the calls.
    const mode_t umask_before = ::umask(022);
    testing::internal::CaptureStderr();
    // The store choice runs before the app state is built, so the choice file is the first thing
    // written into the new folder.
    auto store = platform::secret_store_for(data, nullptr);
    auto app = build_app_state(data, Services{}, RunMode::Invoke, {kernel_module()});
    // Captured to check that building the app state prints no warning about the folder's
    // permissions.
    std::string said = testing::internal::GetCapturedStderr();
    ::umask(umask_before);
    ASSERT_TRUE(app) << app.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(data.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // a parent is made as usual
    EXPECT_EQ(said.find("open to other users"), std::string::npos) << said;
}
