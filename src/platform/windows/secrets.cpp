// Secrets on Windows: Credential Manager, or the secrets file encrypted with DPAPI, as the data
// folder chose (secret_choice.h).
#include <windows.h>

#include <wincred.h>
#include <wincrypt.h>

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "core/base/log.h"
#include "core/kernel/data_folder.h"
#include "platform/secret_choice.h"
#include "platform/shell.h"
#include "platform/windows/desktop.h"
#include "platform/windows/win.h"

namespace veltrin::platform {

namespace fs = std::filesystem;

namespace win {

namespace {

// What the Credential Manager calls return, freed with CredFree.
template <typename T>
using CredPtr = std::unique_ptr<T, decltype(&CredFree)>;
using CredList = CredPtr<PCREDENTIALW>;

// Byte blobs the DPAPI calls return, freed with LocalFree.
struct LocalBlob : DATA_BLOB {
    LocalBlob() : DATA_BLOB{0, nullptr} {}
    LocalBlob(const LocalBlob&) = delete;
    ~LocalBlob() { LocalFree(pbData); }
    std::string bytes() const { return {reinterpret_cast<const char*>(pbData), cbData}; }
};

DATA_BLOB blob_of(const std::string& s) {
    return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// The key of a data folder: its canonical path, so that two spellings of one folder share their
// secrets and two folders never do.
std::wstring folder_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(data_dir, ec);
    if (ec) p = fs::absolute(data_dir, ec);
    p = (ec ? data_dir : p).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "C:\data\"
    return p.native();
}

// A credential's target: "Veltrin:<folder>|<generation>|<name>". A folder never holds "|", so the
// folder's items are those whose target starts with "Veltrin:<folder>|".
constexpr std::wstring_view kTargetPrefix = L"Veltrin:";

struct CredItem {
    std::wstring target;
    std::string name;
    std::uint64_t generation = 0;
    std::string value;
};

// Secrets in Windows Credential Manager: one generic credential per name, data folder and
// settings save. A save stores its set beside the one the settings file names, and the older set
// goes only once the file names the new one, so a save stopped at any point reads back whole.
class CredentialSecretStore : public SecretStore {
  public:
    explicit CredentialSecretStore(const fs::path& data_dir)
        : prefix_(std::wstring(kTargetPrefix) + folder_key(data_dir) + L"|") {}

    Result<std::string> get(const std::string& name) override {
        auto set = TRY(read_set(std::nullopt, {name}));
        return set ? set->values[name] : std::string();
    }

    // Into the newest set of this data folder.
    Status set(const std::string& name, const std::string& value) override {
        std::lock_guard lk(mu_);
        return store(name, value, newest(TRY(items())).value_or(0));
    }

    Status stage(const SecretSet& next, std::uint64_t) override {
        std::lock_guard lk(mu_);
        // Every name, empty ones included: the set of a save exists even when it holds nothing.
        for (const auto& [name, value] : next.values)
            if (value.size() > kCredentialLimit) return fail(too_long(name, value));
        for (const auto& [name, value] : next.values)
            TRY_STATUS(store(name, value, next.generation));
        return {};
    }

    Result<std::optional<SecretSet>> read_set(std::optional<std::uint64_t> generation,
                                              const std::vector<std::string>& names) override {
        std::lock_guard lk(mu_);
        auto found = TRY(items());
        std::optional<std::uint64_t> wanted = generation ? generation : newest(found);
        SecretSet out;
        out.generation = wanted.value_or(0);
        for (const auto& name : names) out.values[name] = "";
        bool any = false;
        for (auto& k : found)
            if (wanted && k.generation == *wanted) {
                out.values[k.name] = std::move(k.value);
                any = true;
            }
        if (!any && generation) return std::optional<SecretSet>();
        return std::optional<SecretSet>(std::move(out));
    }

    Status settle(std::uint64_t generation) override {
        std::lock_guard lk(mu_);
        for (const auto& k : TRY(items()))
            if (k.generation != generation &&
                !CredDeleteW(k.target.c_str(), CRED_TYPE_GENERIC, 0) &&
                GetLastError() != ERROR_NOT_FOUND)
                return fail(
                    windows_error("Credential Manager: cannot delete a secret", GetLastError()));
        return {};
    }

    std::string where() const override { return "Windows Credential Manager"; }

  private:
    static std::optional<std::uint64_t> newest(const std::vector<CredItem>& found) {
        std::optional<std::uint64_t> g;
        for (const auto& k : found)
            if (!g || k.generation > *g) g = k.generation;
        return g;
    }

    static AppError too_long(const std::string& name, const std::string& value) {
        return AppError::other(fmt::format(
            "the secret {} is {} bytes long; Windows Credential Manager keeps at most {} bytes "
            "in one secret, so nothing was saved",
            name, value.size(), kCredentialLimit));
    }

    // This data folder's items, with their values.
    Result<std::vector<CredItem>> items() const {
        std::wstring filter = prefix_ + L"*";
        DWORD count = 0;
        PCREDENTIALW* raw = nullptr;
        if (!CredEnumerateW(filter.c_str(), 0, &count, &raw)) {
            if (GetLastError() == ERROR_NOT_FOUND) return std::vector<CredItem>();
            return fail(
                windows_error("Credential Manager: cannot list the secrets", GetLastError()));
        }
        CredList list(raw, &CredFree);
        std::vector<CredItem> out;
        for (DWORD i = 0; i < count; ++i) {
            const CREDENTIALW& c = *list.get()[i];
            std::wstring_view target = c.TargetName;
            // Filters are prefixes without regard to case; the rest is "<generation>|<name>".
            if (c.Type != CRED_TYPE_GENERIC || target.size() <= prefix_.size()) continue;
            std::string rest = narrow(target.substr(prefix_.size()));
            auto bar = rest.find('|');
            if (bar == std::string::npos || bar + 1 == rest.size()) continue;
            CredItem k{
                std::wstring(target), rest.substr(bar + 1), 0,
                std::string(reinterpret_cast<const char*>(c.CredentialBlob), c.CredentialBlobSize)};
            if (std::from_chars(rest.data(), rest.data() + bar, k.generation).ptr !=
                rest.data() + bar)
                continue;
            out.push_back(std::move(k));
        }
        return out;
    }

    Status store(const std::string& name, const std::string& value,
                 std::uint64_t generation) const {
        if (value.size() > kCredentialLimit) return fail(too_long(name, value));
        std::wstring target = prefix_ + std::to_wstring(generation) + L"|" + widen(name);
        std::wstring user = L"Veltrin";
        CREDENTIALW c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = target.data();
        c.CredentialBlobSize = static_cast<DWORD>(value.size());
        c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(value.data()));
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        c.UserName = user.data();
        if (!CredWriteW(&c, 0))
            return fail(windows_error(fmt::format("Credential Manager: cannot save {}", name),
                                      GetLastError()));
        return {};
    }

    std::wstring prefix_;
    std::mutex mu_;
};

// FileSecretStore with the file's bytes encrypted for this Windows user.
class ProtectedFileSecretStore : public FileSecretStore {
  public:
    using FileSecretStore::FileSecretStore;
    std::string where() const override { return path_utf8(file()); }

  protected:
    Result<std::string> decode(std::string bytes) const override {
        DATA_BLOB in = blob_of(bytes);
        LocalBlob out;
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &out))
            return fail(
                windows_error("it cannot be decrypted for this Windows user", GetLastError()));
        return out.bytes();
    }
    Result<std::string> encode(std::string text) const override {
        DATA_BLOB in = blob_of(text);
        LocalBlob out;
        if (!CryptProtectData(&in, L"Veltrin secrets", nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out))
            return fail(windows_error(fmt::format("cannot encrypt {}", where()), GetLastError()));
        return out.bytes();
    }
};

}  // namespace

std::shared_ptr<SecretStore> credential_store(const fs::path& data_dir) {
    // Where Credential Manager cannot keep anything (no logon session, a service account), both
    // calls fail with something else than "not found".
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    PCREDENTIALW one = nullptr;
    bool listed = CredEnumerateW(L"Veltrin:*", 0, &count, &list);
    DWORD e = listed ? ERROR_SUCCESS : GetLastError();
    CredList free_list(list, &CredFree);
    if (e == ERROR_SUCCESS || e == ERROR_NOT_FOUND) {
        bool read = CredReadW(L"Veltrin:probe", CRED_TYPE_GENERIC, 0, &one);
        e = read ? ERROR_SUCCESS : GetLastError();
        CredPtr<CREDENTIALW> free_one(one, &CredFree);
    }
    if (e != ERROR_SUCCESS && e != ERROR_NOT_FOUND) {
        diag(fmt::format("Windows Credential Manager cannot be used: {}", error_text(e)));
        return nullptr;
    }
    return std::make_shared<CredentialSecretStore>(data_dir);
}

std::shared_ptr<SecretStore> protected_file_store(const fs::path& file) {
    return std::make_shared<ProtectedFileSecretStore>(file);
}

}  // namespace win

std::shared_ptr<SecretStore> desktop_secret_store(const fs::path& data_dir) {
    return secret_store_for(data_dir, win::credential_store(data_dir),
                            win::protected_file_store(data_dir / kSecretsFile));
}

}  // namespace veltrin::platform
