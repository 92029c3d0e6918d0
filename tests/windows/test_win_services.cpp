// The Windows desktop's services against the real system parts: Credential Manager, DPAPI, the
// Run key, the known folders and the shell.
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/base/files.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "platform/windows/desktop.h"
#include "platform/windows/win.h"

using namespace veltrin;
using namespace veltrin::platform;
namespace fs = std::filesystem;

namespace {

// A name no other run or test uses.
std::string unique_name(const std::string& stem) {
    // Process id plus an atomic counter keeps names distinct across concurrent runs and across
    // calls within one run.
    static std::atomic<int> n{0};
    return stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

// A fresh folder under the temporary folder, removed with its content at the end.
class Folder {
  public:
    // The name goes through utf8_path so non-ASCII stems, as "Données" below, reach the file
    // system as the right UTF-16 path.
    explicit Folder(const std::string& stem = "veltrin-winsvc")
        : path_(fs::temp_directory_path() / win::utf8_path(unique_name(stem))) {
        fs::create_directories(path_);
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Copying is deleted: two copies would both remove the same folder.
    Folder(const Folder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncating makes shorter content replace longer content completely. Binary mode writes the bytes
// without newline translation.
void put_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs at the end of the scope, also when an assertion ended the test early.
struct Finally {
    std::function<void()> f;
    // f is called unconditionally, so it must hold a callable.
    ~Finally() { f(); }
};

// The Credential Manager targets that hold `text`.
int credentials_naming(const std::string& text) {
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    // CredEnumerateW also fails when no target matches the filter, which counts here as zero.
    if (!CredEnumerateW(L"Veltrin:*", 0, &count, &list)) return 0;
    int n = 0;
    for (DWORD i = 0; i < count; ++i)
        if (win::narrow(list[i]->TargetName).find(text) != std::string::npos) ++n;
    // The array CredEnumerateW allocates is released with CredFree.
    CredFree(list);
    return n;
}

const std::string kKey = "veltrin/prowlarrApiKey";
const std::string kPassword = "veltrin/qbitPassword";

// A data folder with its Credential Manager store; every item of the folder goes at the end.
class CredentialStoreTest : public testing::Test {
  protected:
    // A failed ASSERT in SetUp skips the test body, so the tests below may dereference store.
    void SetUp() override { ASSERT_TRUE(store) << "Credential Manager is not usable here"; }
    void TearDown() override {
        for (auto* s : {store.get(), other_store.get()}) {
            if (!s) continue;
            // UINT64_MAX as the kept generation removes every item, whatever the test left behind.
            EXPECT_TRUE(s->settle(UINT64_MAX));  // a generation no item has: all go
        }
        // Checks that no Credential Manager target containing either folder's name is left.
        EXPECT_EQ(credentials_naming(win::path_utf8(folder.path().filename())), 0);
        EXPECT_EQ(credentials_naming(win::path_utf8(other.path().filename())), 0);
    }

    // The folders are declared before the stores, which are built from their paths. Being
    // destroyed in reverse order, the folders are removed only after the stores are released.
    Folder folder, other;
    std::shared_ptr<SecretStore> store = win::credential_store(folder.path());
    std::shared_ptr<SecretStore> other_store = win::credential_store(other.path());
};

}  // namespace

// A key never set reads as an empty value, not an error. Non-ASCII UTF-8 round-trips. A value of
// exactly kCredentialLimit bytes is accepted. Emptying one key leaves the other untouched.
TEST_F(CredentialStoreTest, KeepsOverwritesAndEmptiesAValue) {
    EXPECT_EQ(store->where(), "Windows Credential Manager");
    EXPECT_EQ(store->get(kKey).value(), "");
    ASSERT_TRUE(store->set(kKey, "pk-1 é日本"));
    EXPECT_EQ(store->get(kKey).value(), "pk-1 é日本");
    ASSERT_TRUE(store->set(kKey, "pk-2"));
    EXPECT_EQ(store->get(kKey).value(), "pk-2");
    std::string longest(win::kCredentialLimit, 'x');
    ASSERT_TRUE(store->set(kPassword, longest));
    EXPECT_EQ(store->get(kPassword).value(), longest);
    ASSERT_TRUE(store->set(kKey, ""));
    EXPECT_EQ(store->get(kKey).value(), "");
    EXPECT_EQ(store->get(kPassword).value(), longest);
}

TEST_F(CredentialStoreTest, AValueOverTheLimitIsAClearErrorAndChangesNothing) {
    ASSERT_TRUE(store->set(kKey, "pk-1"));
    auto too_long = store->set(kKey, std::string(win::kCredentialLimit + 1, 'x'));
    ASSERT_FALSE(too_long);
    // kCredentialLimit + 1 is the 2561 the message must name, next to the 2560 limit.
    EXPECT_NE(too_long.error().message().find("2561 bytes long"), std::string::npos)
        << too_long.error().message();
    EXPECT_NE(too_long.error().message().find("at most 2560"), std::string::npos);
    EXPECT_EQ(store->get(kKey).value(), "pk-1");

    // A save with one value too long stores none of its set.
    SecretSet next{7, {{kKey, "pk-7"}, {kPassword, std::string(3000, 'y')}}};
    EXPECT_FALSE(store->stage(next, 0));
    // The outer value() unwraps the result; an absent inner optional means no set of that
    // generation exists.
    EXPECT_FALSE(store->read_set(7, {kKey}).value().has_value());
}

TEST_F(CredentialStoreTest, TwoDataFoldersNeverSeeEachOthersItems) {
    ASSERT_TRUE(other_store);
    ASSERT_TRUE(store->set(kKey, "mine"));
    EXPECT_EQ(other_store->get(kKey).value(), "");
    ASSERT_TRUE(other_store->set(kKey, "theirs"));
    EXPECT_EQ(store->get(kKey).value(), "mine");
    EXPECT_EQ(other_store->get(kKey).value(), "theirs");
    // Settling the other store removes only its own items.
    ASSERT_TRUE(other_store->settle(UINT64_MAX));
    EXPECT_EQ(store->get(kKey).value(), "mine");

    // Another spelling of the same folder is the same folder.
    auto same = win::credential_store(folder.path() / "sub" / ".." / "");
    EXPECT_EQ(same->get(kKey).value(), "mine");
    // So is a folder not made yet, with or without a final separator.
    auto later = win::credential_store(other.path() / "later" / "");
    ASSERT_TRUE(later->set(kKey, "later"));
    EXPECT_EQ(win::credential_store(other.path() / "later")->get(kKey).value(), "later");
    EXPECT_TRUE(later->settle(UINT64_MAX));
}

// The sequence: generation 1 is staged and settled as the kept set, then 2 and 3 are staged beside
// it. read_set(nullopt) and get read the newest staged set (3), before any settle. Settling 3
// drops both 1 and 2.
TEST_F(CredentialStoreTest, ASaveIsStagedBesideTheKeptSetAndSettled) {
    ASSERT_TRUE(store->stage({1, {{kKey, "pk-1"}, {kPassword, ""}}}, 0));
    ASSERT_TRUE(store->settle(1));
    // The set of a save exists even when all it holds is empty.
    ASSERT_TRUE(store->stage({2, {{kKey, ""}, {kPassword, ""}}}, 1));
    // A set whose values are all empty still exists as a set, so whether a set exists is separate
    // from what it holds.
    ASSERT_TRUE(store->read_set(2, {kKey}).value().has_value());
    ASSERT_TRUE(store->stage({3, {{kKey, "pk-3"}, {kPassword, "qp-3"}}}, 1));

    auto kept = store->read_set(1, {kKey, kPassword}).value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->generation, 1u);
    EXPECT_EQ(kept->values[kKey], "pk-1");
    EXPECT_EQ(kept->values[kPassword], "");
    auto newest = store->read_set(std::nullopt, {kKey, kPassword}).value();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->generation, 3u);
    EXPECT_EQ(newest->values[kPassword], "qp-3");
    EXPECT_EQ(store->get(kKey).value(), "pk-3");
    // A generation never staged reads as absent, not as an error.
    EXPECT_FALSE(store->read_set(4, {kKey}).value().has_value());

    ASSERT_TRUE(store->settle(3));
    EXPECT_FALSE(store->read_set(1, {kKey}).value().has_value());
    EXPECT_FALSE(store->read_set(2, {kKey}).value().has_value());
    EXPECT_EQ(store->read_set(3, {kKey}).value()->values[kKey], "pk-3");
}

TEST(ProtectedFileStore, KeepsTheSecretsEncryptedOnDisk) {
    // The non-ASCII stem checks that the file path survives conversion.
    Folder folder("veltrin-dpapi-Données");
    fs::path file = folder.path() / "secrets.json";
    auto store = win::protected_file_store(file);
    EXPECT_EQ(store->where(), win::path_utf8(file));
    EXPECT_EQ(store->get(kKey).value(), "");
    ASSERT_TRUE(store->set(kKey, "s3cret-pk é"));
    ASSERT_TRUE(store->stage({5, {{kKey, "s3cret-five"}, {kPassword, "s3cret-qp"}}}, 0));

    // Generation 0 holds the value written by set; get(kPassword) returns the staged generation 5
    // value.
    auto kept = store->read_set(0, {kKey}).value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->values[kKey], "s3cret-pk é");
    EXPECT_EQ(store->get(kPassword).value(), "s3cret-qp");
    std::string on_disk = bytes_of(file);
    EXPECT_FALSE(on_disk.empty());
    // Neither the values, a key name nor the word "generation" may appear in the file, so no part
    // of the content is stored in the clear.
    for (const char* clear : {"s3cret", "prowlarrApiKey", "generation"})
        EXPECT_EQ(on_disk.find(clear), std::string::npos) << clear;

    ASSERT_TRUE(store->settle(5));
    EXPECT_FALSE(store->read_set(0, {kKey}).value().has_value());
    // A new store on the same file reads the settled value, so it was kept on disk.
    EXPECT_EQ(win::protected_file_store(file)->get(kKey).value(), "s3cret-five");
}

TEST(ProtectedFileStore, AFileThatCannotBeDecryptedIsAnErrorAndIsLeftAsItIs) {
    Folder folder;
    fs::path file = folder.path() / "secrets.json";
    ASSERT_TRUE(win::protected_file_store(file)->set(kKey, "pk-1"));
    std::string whole = bytes_of(file);
    std::string damaged = whole;
    // XOR flips bits in one byte and keeps the length, so only the content is wrong.
    damaged[damaged.size() - 30] ^= 0x5a;  // in the encrypted text

    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case must fail to read, must refuse set, stage and settle, and must leave the file's
    // bytes exactly as written.
    for (const auto& c :
         {Case{"damaged", damaged}, Case{"cut short", whole.substr(0, 60)},
          Case{"in clear", R"({"veltrin/prowlarrApiKey": "pk-clear"})"}, Case{"empty", ""}}) {
        SCOPED_TRACE(c.what);
        put_bytes(file, c.bytes);
        auto store = win::protected_file_store(file);
        auto got = store->get(kKey);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message().find("cannot be decrypted for this Windows user"),
                  std::string::npos)
            << got.error().message();
        EXPECT_NE(got.error().message().find("it was left as it is"), std::string::npos);
        EXPECT_FALSE(store->set(kKey, "pk-2"));
        EXPECT_FALSE(store->stage({2, {{kKey, "pk-2"}}}, 0));
        EXPECT_FALSE(store->settle(2));
        EXPECT_EQ(bytes_of(file), c.bytes);
    }
}

// The "secret-store" file records the choice. A new folder gets "keyring\n" and the Credential
// Manager. A folder whose file says "file\n" gets the encrypted secrets.json beside it.
TEST(DesktopSecretStore, ANewDataFolderTakesCredentialManagerOneThatChoseTheFileKeepsItEncrypted) {
    Folder fresh;
    auto chosen = desktop_secret_store(fresh.path());
    // Removes the Credential Manager items even when an assertion ends the test early.
    Finally cleanup{[&] { chosen->settle(UINT64_MAX); }};
    EXPECT_EQ(chosen->where(), "Windows Credential Manager");
    EXPECT_EQ(bytes_of(fresh.path() / "secret-store"), "keyring\n");
    ASSERT_TRUE(chosen->set(kKey, "pk-cm"));
    // A second store on the same folder reads the recorded choice and finds the same item.
    EXPECT_EQ(desktop_secret_store(fresh.path())->get(kKey).value(), "pk-cm");

    Folder with_file;
    put_bytes(with_file.path() / "secret-store", "file\n");
    auto file_store = desktop_secret_store(with_file.path());
    EXPECT_EQ(file_store->where(), win::path_utf8(with_file.path() / "secrets.json"));
    ASSERT_TRUE(file_store->set(kKey, "s3cret-file"));
    EXPECT_EQ(file_store->get(kKey).value(), "s3cret-file");
    EXPECT_EQ(bytes_of(with_file.path() / "secrets.json").find("s3cret"), std::string::npos);
}

TEST(RunKeyAutostart, WritesReadsAndRemovesTheRunValue) {
    const std::string name = unique_name("VeltrinTest");
    const std::wstring wname = win::widen(name);
    const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const wchar_t* approved =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
    // Both the Run value and its StartupApproved value are deleted, whatever point the test
    // reached.
    Finally cleanup{[&] {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, run, wname.c_str());
        RegDeleteKeyValueW(HKEY_CURRENT_USER, approved, wname.c_str());
    }};
    // "(none)" stands for a missing value; no quoted program path can equal it.
    auto run_value = [&]() -> std::wstring {
        wchar_t buf[1024];
        DWORD size = sizeof buf;
        if (RegGetValueW(HKEY_CURRENT_USER, run, wname.c_str(), RRF_RT_REG_SZ, nullptr, buf,
                         &size) != ERROR_SUCCESS)
            return L"(none)";
        return buf;
    };
    // StartupApproved values are 12 bytes long: resize pads the given bytes with zeros.
    auto set_approved = [&](std::initializer_list<BYTE> bytes) {
        std::vector<BYTE> v(bytes);
        v.resize(12);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, approved, wname.c_str(), REG_BINARY, v.data(),
                                  static_cast<DWORD>(v.size())),
                  ERROR_SUCCESS);
    };

    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    auto autostart = win::run_key_autostart(name);
    EXPECT_FALSE(autostart->enabled().value());
    ASSERT_TRUE(autostart->set(true));
    // The Run value is this program's path in quotes, so spaces in the path do not split it.
    EXPECT_EQ(run_value(), L"\"" + std::wstring(self) + L"\"");
    EXPECT_TRUE(autostart->enabled().value());

    // Turned off in Settings: off, until it is switched on here again.
    set_approved({3});
    EXPECT_FALSE(autostart->enabled().value());
    ASSERT_TRUE(autostart->set(true));
    EXPECT_TRUE(autostart->enabled().value());
    BYTE state[12] = {0xff};
    DWORD size = sizeof state;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, approved, wname.c_str(), RRF_RT_REG_BINARY, nullptr,
                           state, &size),
              ERROR_SUCCESS);
    // Switching on again rewrites the first byte from 3, which Settings left, to 2, with the rest
    // zero.
    EXPECT_EQ(std::vector<BYTE>(state, state + size),
              std::vector<BYTE>({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A value that starts another program is not ours.
    EXPECT_FALSE(win::run_key_autostart(name, L"C:\\Other\\veltrin.exe")->enabled().value());

    ASSERT_TRUE(autostart->set(false));
    EXPECT_EQ(run_value(), L"(none)");
    EXPECT_FALSE(autostart->enabled().value());
    // Turning off an autostart that is already off still succeeds.
    EXPECT_TRUE(autostart->set(false));  // already off
}

TEST(DataDir, HonoursANonAsciiVeltrinDataDir) {
    Folder parent;
    fs::path dir = parent.path() / win::utf8_path("Données-日本");
    // data_dir() must read the variable at call time, as set just above.
    ASSERT_EQ(_wputenv_s(L"VELTRIN_DATA_DIR", dir.c_str()), 0);
    // With _wputenv_s, an empty value removes the variable.
    Finally unset{[] { _wputenv_s(L"VELTRIN_DATA_DIR", L""); }};
    EXPECT_EQ(data_dir(), dir);

    ASSERT_TRUE(create_user_only_dir(data_dir()));
    ASSERT_TRUE(write_file_atomic(data_dir() / "probe.txt", "héllo 日本"));
    // The file written through data_dir() is read back through the original path, so both name the
    // same folder.
    EXPECT_EQ(read_file(dir / "probe.txt").value_or("(unread)"), "héllo 日本");
    EXPECT_TRUE(fs::exists(parent.path() / win::utf8_path("Données-日本") / "probe.txt"));
}

TEST(DataDir, DefaultsToVeltrinInTheLocalAppDataFolder) {
    // An empty value removes the variable, so the default applies.
    ASSERT_EQ(_wputenv_s(L"VELTRIN_DATA_DIR", L""), 0);
    fs::path dir = default_data_dir();
    EXPECT_EQ(data_dir(), dir);
    EXPECT_EQ(dir.filename(), L"Veltrin");
    // The local folder, not the roaming one.
    EXPECT_EQ(dir.parent_path(), win::utf8_path(win::env("LOCALAPPDATA")));
    EXPECT_NE(dir.parent_path(), win::utf8_path(win::env("APPDATA")));
}

// Every non-http(s) link, including file URLs, plain paths, bare names and the empty string, gets
// the same refusal. Missing paths produce distinct messages for open_folder and reveal.
TEST(ShellLinks, OpensOnlyWebLinksAndExistingFolders) {
    auto links = win::shell_links();
    for (const char* url : {"file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                            "javascript:alert(1)", "ftp://example.com/", "calc", ""}) {
        auto r = links->open_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message(), "only http and https links can be opened") << url;
    }
    Folder folder;
    auto not_folder = links->open_folder(folder.path() / "missing");
    ASSERT_FALSE(not_folder);
    EXPECT_NE(not_folder.error().message().find("not a folder"), std::string::npos);
    auto missing = links->reveal(folder.path() / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such file or folder"), std::string::npos);
}
