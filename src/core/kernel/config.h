#pragma once
// The settings record, its strict reading rules, and the settings file with secrets kept apart.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kernel/services.h"

namespace veltrin {

// How long a finished download keeps seeding: as qBittorrent decides, to seedRatio, or not at all.
enum class SeedPolicy { Default, Ratio, None };
// What the medic does with a dead swarm: propose a replacement, swap it, or only pause and tell.
enum class MedicMode { Propose, Auto, Off };

// The settings, one line each: type, name (also the JSON key) and default. The structs below,
// the reading, the writing and the key order of the file all follow these lists.
#define VELTRIN_QUALITY_FIELDS(F)                             \
    F(std::vector<std::string>, resolutions, "1080p", "720p") \
    F(std::string, codec, "prefer-x265")                      \
    F(double, maxSizeGb, 0.0)                                 \
    F(bool, allowSeasonPacks, true)

#define VELTRIN_CONFIG_FIELDS(F)                           \
    F(std::string, prowlarrUrl, "http://127.0.0.1:9696")   \
    F(std::string, prowlarrApiKey)                         \
    F(std::string, qbitUrl, "http://127.0.0.1:8080")       \
    F(std::string, qbitUsername)                           \
    F(std::string, qbitPassword)                           \
    F(std::string, qbitCategory, "veltrin")                \
    F(std::string, seedPolicy, "default")                  \
    F(double, seedRatio, 1.0)                              \
    F(std::string, savePathMovies)                         \
    F(std::string, savePathTv)                             \
    F(bool, addPaused, false)                              \
    F(QualityProfile, defaultQuality)                      \
    F(std::uint32_t, schedulerMinutes, 30)                 \
    F(bool, notifyOnGrab, true)                            \
    F(bool, closeToTray, true)                             \
    F(std::string, agentBaseUrl, "http://127.0.0.1:11434") \
    F(std::string, agentModel, "kimi-k2.6:cloud")          \
    F(std::string, agentApiKey)                            \
    F(bool, agentEnabled, true)                            \
    F(double, agentMinFreeDiskGb, 50.0)                    \
    F(std::string, medicMode, "propose")

#define VELTRIN_DECLARE_FIELD(type, name, ...) type name{__VA_ARGS__};

struct QualityProfile {
    VELTRIN_QUALITY_FIELDS(VELTRIN_DECLARE_FIELD)
    bool operator==(const QualityProfile&) const = default;
};

struct Config {
    VELTRIN_CONFIG_FIELDS(VELTRIN_DECLARE_FIELD)
    bool operator==(const Config&) const = default;
};

#undef VELTRIN_DECLARE_FIELD

// The words the settings use for the kinds: "default", "ratio", "none"; "propose", "auto", "off".
std::string_view to_string(SeedPolicy p);
std::string_view to_string(MedicMode m);
// The settings keep these texts as they were entered; the code reads them through these, once.
// Exactly "ratio" or "none"; any other text seeds as qBittorrent is set up to.
SeedPolicy seed_policy(std::string_view text);
// Exactly "auto" or "off"; any other text only proposes.
MedicMode medic_mode(std::string_view text);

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
inline constexpr const char* kSecretAgentKey = "veltrin/agentApiKey";

std::filesystem::path config_path(const std::filesystem::path& data_dir);

// Never fails: a missing or unreadable file gives the defaults. A file that does not read as
// settings (bad JSON, a wrong type) is moved aside to config.json.invalid, so that the next save
// does not overwrite it, and a diagnostic line says so. Secrets come from the file when it still
// holds them readable (an older file), otherwise from the secret store.
Config load_config(const std::filesystem::path& data_dir, SecretStore& secrets);

// Stores the secrets, then replaces config.json atomically with the record (secrets blanked).
Status save_config(const std::filesystem::path& data_dir, const Config& c, SecretStore& secrets);

}  // namespace veltrin
