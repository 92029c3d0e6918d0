#pragma once
// The settings record, its strict reading rules, and the settings file with secrets kept apart.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kernel/services.h"

namespace veltrin {

struct QualityProfile {
    std::vector<std::string> resolutions{"1080p", "720p"};
    std::string codec = "prefer-x265";
    double maxSizeGb = 0.0;
    bool allowSeasonPacks = true;
    bool operator==(const QualityProfile&) const = default;
};

struct Config {
    std::string prowlarrUrl = "http://127.0.0.1:9696";
    std::string prowlarrApiKey;
    std::string qbitUrl = "http://127.0.0.1:8080";
    std::string qbitUsername;
    std::string qbitPassword;
    std::string qbitCategory = "veltrin";
    std::string seedPolicy = "default";
    double seedRatio = 1.0;
    std::string savePathMovies;
    std::string savePathTv;
    bool addPaused = false;
    QualityProfile defaultQuality;
    std::uint32_t schedulerMinutes = 30;
    bool notifyOnGrab = true;
    bool closeToTray = true;
    std::string agentBaseUrl = "http://192.168.1.10:11434";
    std::string agentModel = "kimi-k2.6:cloud";
    bool agentEnabled = true;
    double agentMinFreeDiskGb = 50.0;
    std::string medicMode = "propose";
    bool operator==(const Config&) const = default;
};

// JSON in key order (the secrets included: this is the in-program and front-end form).
OJson to_json(const QualityProfile& q);
OJson to_json(const Config& c);

// Reading rules: missing keys default, unknown keys are ignored, a wrong type makes the whole
// document invalid. The error text names the key and the problem.
Result<QualityProfile> quality_from_json(const Json& j);
Result<Config> config_from_json(const Json& j);
// From text: also refuses duplicate keys.
Result<Config> config_from_text(std::string_view text);

inline constexpr const char* kSecretProwlarrKey = "veltrin/prowlarrApiKey";
inline constexpr const char* kSecretQbitPassword = "veltrin/qbitPassword";

std::filesystem::path config_path(const std::filesystem::path& data_dir);

// Never fails: a missing, unreadable or invalid file gives the defaults. Secrets come from the
// file when it still holds them readable (an older file), otherwise from the secret store.
Config load_config(const std::filesystem::path& data_dir, SecretStore& secrets);

// Stores the secrets, then replaces config.json atomically with the record (secrets blanked).
Status save_config(const std::filesystem::path& data_dir, const Config& c, SecretStore& secrets);

}  // namespace veltrin
