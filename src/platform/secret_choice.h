#pragma once
// Which store keeps a data folder's secrets: the desktop keyring or the user-only file. The
// choice is made once per data folder and remembered, so that a keyring that is slow, locked or
// gone for a while never sends saves to the file behind the user's back (where later sessions,
// reading the keyring, would not look).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/kernel/services.h"

namespace veltrin::platform {

// data folder + "secret-store": "keyring" or "file".
std::filesystem::path secret_choice_path(const std::filesystem::path& data_dir);

// The store of this data folder. `keyring` is the desktop keyring (null where the build has
// none). Without a remembered choice: the keyring when it answers (its own time limit applies),
// else the file; the choice is remembered, and secrets found only in the other store are moved
// to the chosen one, with a diagnostic line. With a remembered keyring, the keyring is used
// whatever it answers: when it cannot be reached, a diagnostic says so at start and saves fail
// with an error that says so; nothing goes to the file. `file` is the user-only file's store
// (null: a FileSecretStore on the data folder's secrets file).
std::shared_ptr<SecretStore> secret_store_for(const std::filesystem::path& data_dir,
                                              std::shared_ptr<SecretStore> keyring,
                                              std::shared_ptr<SecretStore> file = nullptr);

}  // namespace veltrin::platform
