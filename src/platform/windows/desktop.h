#pragma once
// The Windows desktop's services, for the files that put them together and for their tests.
#include <filesystem>
#include <memory>
#include <string>

#include "core/kernel/services.h"
#include "platform/windows/win.h"

namespace veltrin::platform::win {

// "<what>: <the text of a Windows error code>".
inline AppError windows_error(std::string_view what, unsigned long code) {
    return AppError::other(std::string(what) + ": " + error_text(code));
}

// Windows Credential Manager keeps at most this many bytes in one credential.
inline constexpr std::size_t kCredentialLimit = 2560;

// The data folder's secrets in Windows Credential Manager (generic credentials of this user,
// kept on this machine): one per name, data folder and settings save. Null when Credential
// Manager cannot be used in this session.
std::shared_ptr<SecretStore> credential_store(const std::filesystem::path& data_dir);

// The data folder's secrets file (same content as FileSecretStore), its bytes encrypted for the
// Windows user with DPAPI.
std::shared_ptr<SecretStore> protected_file_store(const std::filesystem::path& file);

// Login autostart through the value `name` of HKCU\...\CurrentVersion\Run, holding the quoted
// path of `exe` (empty: the running program).
std::shared_ptr<Autostart> run_key_autostart(const std::string& name = "Veltrin",
                                             const std::filesystem::path& exe = {});

// Links in the default browser (http and https only), folders in Explorer.
std::shared_ptr<LinkOpener> shell_links();

}  // namespace veltrin::platform::win
