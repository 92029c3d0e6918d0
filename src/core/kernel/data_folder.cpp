/*
 * Decides which names in the data folder are the program's own and, at start, creates the folder
 * or reports an existing one that is open to others. is_own_file is the filter handed to
 * make_files_user_only, so only matching files are made private and every other file keeps its
 * mode.
 */
#include "core/kernel/data_folder.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace veltrin {

namespace {

// Each of these names counts as own when it matches exactly or is followed by a temporary-file
// suffix.
constexpr std::string_view kOwnNames[] = {kConfigFile,       kSecretsFile,    kSecretChoiceFile,
                                          kSettingsLockFile, kServeTokenFile, kDatabaseFile};

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_own_file(std::string_view name) {
    for (std::string_view own : kOwnNames) {
        if (!name.starts_with(own)) continue;
        std::string_view rest = name.substr(own.size());
        // "config.json.tmp-ab" matches, while "config.jsonx" does not; "config.json.invalid" also
        // fails this test and is only accepted further down.
        if (rest.empty() || rest.starts_with(".tmp-")) return true;
    }
    if (name.starts_with(kDatabaseFile)) {
        std::string_view rest = name.substr(std::string_view(kDatabaseFile).size());
        if (rest == "-wal" || rest == "-shm" || rest == "-journal") return true;
    }
    if (name.starts_with(kInvalidConfigFile)) {
        std::string_view rest = name.substr(std::string_view(kInvalidConfigFile).size());
        // "config.json.invalid" and "config.json.invalid.3" match; "config.json.invalid." and
        // ".2x" do not, because all_digits rejects an empty or non-digit rest.
        if (rest.empty() || (rest.front() == '.' && all_digits(rest.substr(1)))) return true;
    }
    return false;
}

Status open_data_folder(const std::filesystem::path& dir) {
    // The returned flag says whether the folder was just created; only a folder that already
    // existed is checked for being open to others.
    bool created = TRY(create_user_only_dir(dir));
    if (!created) {
        if (auto mode = open_to_others(dir))
            diag(
                fmt::format("the data folder {} is open to other users (mode {:04o}); it is left "
                            "as it is, and Veltrin's own files in it are readable by you only",
                            dir.string(), *mode));
    }
    // A failure here only yields a diagnostic line; opening the folder still succeeds.
    if (auto s = make_files_user_only(dir, is_own_file); !s)
        diag(fmt::format("Veltrin's files in the data folder could not all be made private: {}",
                         one_line(s.error().message())));
    return {};
}

}  // namespace veltrin
