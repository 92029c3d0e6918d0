// The desktop keyring as the store of the settings' secrets, against a real Secret Service
// (gnome-keyring-daemon on a private session bus): each data folder keeps its own secrets, items
// from before data folders go to one folder only, and a save stopped between the keyring and the
// settings file reads back as the save before it.
#include <gtest/gtest.h>

#include "core/kernel/config.h"
#include "platform/shell.h"
#include "support/testutil.h"

#ifdef VELTRIN_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include "integration/bus_support.h"
#endif

using namespace veltrin;
using namespace veltrin::test;
namespace fs = std::filesystem;

namespace {

#ifdef VELTRIN_HAVE_LIBSECRET

// A keyring daemon of its own on a private bus, for the whole program: libsecret keeps its
// connection to the first session bus it meets.
class Keyring {
  public:
    Keyring() {
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"})
            if (access(tool, X_OK) != 0) {
                why_ = std::string(tool) + " is not installed";
                return;
            }
        bus_.emplace(dir_.path());
        if (bus_->address().empty()) {
            why_ = "no private session bus";
            return;
        }
        for (const char* sub : {"share", "run"}) fs::create_directories(dir_.path() / sub);
        fs::permissions(dir_.path() / "run", fs::perms::owner_all);
        daemon_.emplace(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "printf test-password | gnome-keyring-daemon --foreground "
                                     "--unlock --components=secrets"},
            std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                               {"XDG_DATA_HOME", (dir_.path() / "share").string()},
                                               {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                                               {"HOME", dir_.path().string()}},
            dir_.path() / "keyring.out", dir_.path() / "keyring.err");
        // Ready once it owns the Secret Service's name; only then does libsecret meet the bus.
        GError* err = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            bus_->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        g_clear_error(&err);
        const bool up = conn && wait_until(
                                    [&] {
                                        GVariant* r = g_dbus_connection_call_sync(
                                            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.secrets"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                            nullptr, nullptr);
                                        gboolean owned = FALSE;
                                        if (r) {
                                            g_variant_get(r, "(b)", &owned);
                                            g_variant_unref(r);
                                        }
                                        return owned == TRUE;
                                    },
                                    std::chrono::seconds(10));
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (!up) {
            why_ =
                "gnome-keyring-daemon did not come up: " + read_text(dir_.path() / "keyring.err");
            return;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    // Empty when the keyring is there.
    const std::string& why_not() const { return why_; }

    // The schema of items stored before data folders and generations: the name alone.
    static const SecretSchema& legacy_schema() {
        static const SecretSchema s = [] {
            SecretSchema x{};
            x.name = "com.marvek.veltrin.Secret";
            x.flags = SECRET_SCHEMA_NONE;
            x.attributes[0].name = "name";
            x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
            return x;
        }();
        return s;
    }

  private:
    TempDir dir_;
    std::optional<PrivateBus> bus_;
    std::optional<Child> daemon_;
    std::string why_;
};

Keyring& keyring() {
    static Keyring k;
    return k;
}

// Each of our items: its attributes, name=value pairs in a fixed order, and its secret.
std::vector<std::pair<std::map<std::string, std::string>, std::string>> items() {
    GError* err = nullptr;
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    GList* list = secret_service_search_sync(
        nullptr, &Keyring::legacy_schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err);
    g_hash_table_unref(attrs);
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    std::vector<std::pair<std::map<std::string, std::string>, std::string>> out;
    for (GList* l = list; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        std::map<std::string, std::string> a;
        GHashTable* h = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, h);
        while (g_hash_table_iter_next(&it, &k, &v))
            a[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(h);
        std::string value;
        if (SecretValue* sv = secret_item_get_secret(item)) {
            value = secret_value_get_text(sv) ? secret_value_get_text(sv) : "";
            secret_value_unref(sv);
        }
        out.emplace_back(std::move(a), std::move(value));
    }
    g_list_free_full(list, g_object_unref);
    return out;
}

// Our items that belong to no data folder, and those of one folder.
std::size_t count_items(const std::optional<fs::path>& folder) {
    std::size_t n = 0;
    for (const auto& [attrs, value] : items()) {
        auto f = attrs.find("folder");
        if (folder ? f != attrs.end() && f->second == fs::weakly_canonical(*folder).string()
                   : f == attrs.end())
            ++n;
    }
    return n;
}

Config settings(const std::string& host, const std::string& key, const std::string& password) {
    Config c;
    c.prowlarrUrl = "http://" + host + ":9696";
    c.prowlarrApiKey = key;
    c.qbitPassword = password;
    return c;
}
// Settings as JSON text, so that a difference reads as one.
std::string shown(const Config& c) {
    return compact(to_json(c));
}

// A store that stages in the keyring and then stops the save, as a kill before config.json
// was replaced would.
class StoppedAfterStaging : public SecretStore {
  public:
    explicit StoppedAfterStaging(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    Result<std::string> get(const std::string& n) override { return inner_->get(n); }
    Status set(const std::string& n, const std::string& v) override { return inner_->set(n, v); }
    std::string where() const override { return inner_->where(); }
    Status stage(const SecretSet& next, std::uint64_t keep) override {
        TRY_STATUS(inner_->stage(next, keep));
        return fail(AppError::io("killed"));
    }

  private:
    std::shared_ptr<SecretStore> inner_;
};

class KeyringSecrets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!keyring().why_not().empty()) GTEST_SKIP() << keyring().why_not();
    }
    // The store of a data folder as the program builds it; the keyring answers, so it is chosen.
    std::shared_ptr<SecretStore> store_of(const fs::path& dir) {
        auto s = platform::desktop_secret_store(dir);
        EXPECT_EQ(read_text(dir / "secret-store"), "keyring\n");
        return s;
    }
    TempDir a_, b_;
};

TEST_F(KeyringSecrets, TwoDataFoldersOnOneKeyringKeepTheirOwnSecrets) {
    auto a = store_of(a_.path()), b = store_of(b_.path());
    ASSERT_TRUE(save_config(a_.path(), settings("a", "key-a", "pw-a"), *a));
    ASSERT_TRUE(save_config(b_.path(), settings("b", "key-b", ""), *b));
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("a", "key-a", "pw-a")));
    EXPECT_EQ(shown(load_config(b_.path(), *b)), shown(settings("b", "key-b", "")));
    // A second save of one folder leaves the other's alone, and one set of its own.
    ASSERT_TRUE(save_config(b_.path(), settings("b", "key-b2", "pw-b2"), *b));
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("a", "key-a", "pw-a")));
    EXPECT_EQ(shown(load_config(b_.path(), *b)), shown(settings("b", "key-b2", "pw-b2")));
    EXPECT_EQ(count_items(b_.path()), 3u);  // one item per secret of the settings
}

// Items stored before data folders had a say belong to the first folder that reads its settings'
// secrets: moved there, stamped with its save, and no longer there for any other folder.
TEST_F(KeyringSecrets, OlderItemsMoveOnceToTheFirstFolderThatReadsThem) {
    for (auto [name, value] :
         {std::pair{kSecretProwlarrKey, "old-key"}, std::pair{kSecretQbitPassword, "old-pw"}}) {
        GError* err = nullptr;
        secret_password_store_sync(&Keyring::legacy_schema(), SECRET_COLLECTION_DEFAULT, name,
                                   value, nullptr, &err, "name", name, nullptr);
        ASSERT_EQ(err, nullptr) << err->message;
    }
    // A data folder of that time: its settings file names save 3.
    write_text(a_.path() / "config.json", R"({"prowlarrUrl": "http://old:9696", "generation": 3})");
    auto a = store_of(a_.path());
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("old", "old-key", "old-pw")));
    EXPECT_EQ(count_items(std::nullopt), 0u);

    auto b = store_of(b_.path());
    Config fresh = load_config(b_.path(), *b);
    EXPECT_EQ(fresh.prowlarrApiKey, "");
    EXPECT_EQ(fresh.qbitPassword, "");
    // Still the first folder's, and its next save keeps them.
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("old", "old-key", "old-pw")));
    ASSERT_TRUE(save_config(a_.path(), settings("new", "old-key", "old-pw"), *a));
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("new", "old-key", "old-pw")));
}

// A save killed after it stored its secrets and before it replaced config.json reads back as the
// save before it; one killed after config.json named it reads back whole and new.
TEST_F(KeyringSecrets, SaveStoppedBetweenTheKeyringAndTheSettingsFileReadsBackOnePair) {
    auto a = store_of(a_.path());
    ASSERT_TRUE(save_config(a_.path(), settings("one", "key-1", "pw-1"), *a));

    StoppedAfterStaging killed(a);
    ASSERT_FALSE(save_config(a_.path(), settings("two", "key-2", "pw-2"), killed));
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("one", "key-1", "pw-1")));

    // Again, then config.json names the staged save before the older set is dropped.
    ASSERT_FALSE(save_config(a_.path(), settings("two", "key-2", "pw-2"), killed));
    OJson doc = to_json(settings("two", "", ""));
    doc["generation"] = 2;
    write_text(a_.path() / "config.json", pretty(doc));
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("two", "key-2", "pw-2")));

    // The next save starts from there and leaves its own set alone.
    ASSERT_TRUE(save_config(a_.path(), settings("three", "key-3", ""), *a));
    EXPECT_EQ(shown(load_config(a_.path(), *a)), shown(settings("three", "key-3", "")));
    EXPECT_EQ(count_items(a_.path()), 3u);
}

#else

TEST(KeyringSecrets, NeedsLibsecret) {
    GTEST_SKIP() << "this build has no desktop keyring";
}

#endif

}  // namespace
