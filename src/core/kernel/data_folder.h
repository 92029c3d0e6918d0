#pragma once
// The data folder: the names of the files Veltrin keeps in it, and opening it at start. The folder
// may be one the user keeps other files in (VELTRIN_DATA_DIR): only Veltrin's own files are ever
// made private, and the folder keeps the mode the user gave it.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace veltrin {

inline constexpr const char* kConfigFile = "config.json";
inline constexpr const char* kSecretsFile = "secrets.json";
inline constexpr const char* kSecretChoiceFile = "secret-store";
inline constexpr const char* kSettingsLockFile = "settings.lock";
inline constexpr const char* kServeTokenFile = "serve-token";
inline constexpr const char* kDatabaseFile = "veltrin.db";
// Where a settings file that cannot be read is kept ("config.json.invalid", then ".2", ".3"...).
inline constexpr const char* kInvalidConfigFile = "config.json.invalid";

// One of Veltrin's own files: those named above, the database's journals (-wal, -shm, -journal),
// settings files kept aside and the temporary files of a replacement ("<name>.tmp-*").
bool is_own_file(std::string_view name);

// At start: creates the folder (0700) when it is missing; says so in one diagnostic line when an
// existing folder is open to other users, and leaves its mode alone; makes Veltrin's own files
// in it readable by the user only. Fails only when the folder cannot be made.
Status open_data_folder(const std::filesystem::path& dir);

}  // namespace veltrin
