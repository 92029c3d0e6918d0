#include "core/kernel/config.h"

#include "core/base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace veltrin {

namespace fs = std::filesystem;

OJson to_json(const QualityProfile& q) {
    OJson j;
    j["resolutions"] = q.resolutions;
    j["codec"] = q.codec;
    j["maxSizeGb"] = q.maxSizeGb;
    j["allowSeasonPacks"] = q.allowSeasonPacks;
    return j;
}

OJson to_json(const Config& c) {
    OJson j;
    j["prowlarrUrl"] = c.prowlarrUrl;
    j["prowlarrApiKey"] = c.prowlarrApiKey;
    j["qbitUrl"] = c.qbitUrl;
    j["qbitUsername"] = c.qbitUsername;
    j["qbitPassword"] = c.qbitPassword;
    j["qbitCategory"] = c.qbitCategory;
    j["seedPolicy"] = c.seedPolicy;
    j["seedRatio"] = c.seedRatio;
    j["savePathMovies"] = c.savePathMovies;
    j["savePathTv"] = c.savePathTv;
    j["addPaused"] = c.addPaused;
    j["defaultQuality"] = to_json(c.defaultQuality);
    j["schedulerMinutes"] = c.schedulerMinutes;
    j["notifyOnGrab"] = c.notifyOnGrab;
    j["closeToTray"] = c.closeToTray;
    j["agentBaseUrl"] = c.agentBaseUrl;
    j["agentModel"] = c.agentModel;
    j["agentEnabled"] = c.agentEnabled;
    j["agentMinFreeDiskGb"] = c.agentMinFreeDiskGb;
    j["medicMode"] = c.medicMode;
    return j;
}

namespace {

AppError type_error(std::string_view key, const Json& v, std::string_view expected) {
    return AppError::json(
        fmt::format("{}: invalid type: {}, expected {}", key, describe_json(v), expected));
}

Status read_field(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return fail(type_error(key, *it, "a string"));
    out = it->get<std::string>();
    return {};
}

Status read_field(const Json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_boolean()) return fail(type_error(key, *it, "a boolean"));
    out = it->get<bool>();
    return {};
}

Status read_field(const Json& j, const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_number()) return fail(type_error(key, *it, "a number"));
    out = it->get<double>();
    return {};
}

Status read_field(const Json& j, const char* key, std::uint32_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull)
        return fail(type_error(key, *it, "u32"));
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return {};
}

Status read_field(const Json& j, const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_array()) return fail(type_error(key, *it, "a sequence"));
    std::vector<std::string> r;
    for (const auto& e : *it) {
        if (!e.is_string()) return fail(type_error(key, e, "a string"));
        r.push_back(e.get<std::string>());
    }
    out = std::move(r);
    return {};
}

}  // namespace

Result<QualityProfile> quality_from_json(const Json& j) {
    if (!j.is_object()) return fail(type_error("defaultQuality", j, "struct QualityProfile"));
    QualityProfile q;
    TRY_STATUS(read_field(j, "resolutions", q.resolutions));
    TRY_STATUS(read_field(j, "codec", q.codec));
    TRY_STATUS(read_field(j, "maxSizeGb", q.maxSizeGb));
    TRY_STATUS(read_field(j, "allowSeasonPacks", q.allowSeasonPacks));
    return q;
}

Result<Config> config_from_json(const Json& j) {
    if (!j.is_object())
        return fail(AppError::json(
            fmt::format("invalid type: {}, expected struct Config", describe_json(j))));
    Config c;
    TRY_STATUS(read_field(j, "prowlarrUrl", c.prowlarrUrl));
    TRY_STATUS(read_field(j, "prowlarrApiKey", c.prowlarrApiKey));
    TRY_STATUS(read_field(j, "qbitUrl", c.qbitUrl));
    TRY_STATUS(read_field(j, "qbitUsername", c.qbitUsername));
    TRY_STATUS(read_field(j, "qbitPassword", c.qbitPassword));
    TRY_STATUS(read_field(j, "qbitCategory", c.qbitCategory));
    TRY_STATUS(read_field(j, "seedPolicy", c.seedPolicy));
    TRY_STATUS(read_field(j, "seedRatio", c.seedRatio));
    TRY_STATUS(read_field(j, "savePathMovies", c.savePathMovies));
    TRY_STATUS(read_field(j, "savePathTv", c.savePathTv));
    TRY_STATUS(read_field(j, "addPaused", c.addPaused));
    if (auto it = j.find("defaultQuality"); it != j.end())
        c.defaultQuality = TRY(quality_from_json(*it));
    TRY_STATUS(read_field(j, "schedulerMinutes", c.schedulerMinutes));
    TRY_STATUS(read_field(j, "notifyOnGrab", c.notifyOnGrab));
    TRY_STATUS(read_field(j, "closeToTray", c.closeToTray));
    TRY_STATUS(read_field(j, "agentBaseUrl", c.agentBaseUrl));
    TRY_STATUS(read_field(j, "agentModel", c.agentModel));
    TRY_STATUS(read_field(j, "agentEnabled", c.agentEnabled));
    TRY_STATUS(read_field(j, "agentMinFreeDiskGb", c.agentMinFreeDiskGb));
    TRY_STATUS(read_field(j, "medicMode", c.medicMode));
    return c;
}

Result<Config> config_from_text(std::string_view text) {
    auto j = TRY(parse_json_strict(text));
    return config_from_json(j);
}

fs::path config_path(const fs::path& data_dir) {
    return data_dir / "config.json";
}

Result<std::string> FileSecretStore::get(const std::string& name) {
    auto text = read_file(file_);
    if (!text) return std::string();
    auto j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::string();
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

Status FileSecretStore::set(const std::string& name, const std::string& value) {
    Json j = Json::object();
    if (auto text = read_file(file_)) {
        auto parsed = Json::parse(*text, nullptr, false);
        if (parsed.is_object()) j = std::move(parsed);
    }
    if (value.empty())
        j.erase(name);
    else
        j[name] = value;
    return write_file_atomic(file_, j.dump(2), /*user_only=*/true);
}

Config load_config(const fs::path& data_dir, SecretStore& secrets) {
    Config c;
    if (auto text = read_file(config_path(data_dir))) {
        if (auto parsed = config_from_text(*text)) c = std::move(*parsed);
    }
    auto fill = [&](std::string& field, const char* name) {
        if (!field.empty()) return;  // an older file that still holds it readable
        if (auto v = secrets.get(name)) field = std::move(*v);
    };
    fill(c.prowlarrApiKey, kSecretProwlarrKey);
    fill(c.qbitPassword, kSecretQbitPassword);
    return c;
}

Status save_config(const fs::path& data_dir, const Config& c, SecretStore& secrets) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return fail(AppError::io(fmt::format("create {}: {}", data_dir.string(), ec.message())));
    for (auto [name, value] : {std::pair{kSecretProwlarrKey, &c.prowlarrApiKey},
                               std::pair{kSecretQbitPassword, &c.qbitPassword}}) {
        if (auto s = secrets.set(name, *value); !s)
            return fail(s.error().kind == AppError::Kind::Io ? s.error()
                                                             : AppError::io(s.error().message()));
    }
    Config on_disk = c;
    on_disk.prowlarrApiKey.clear();
    on_disk.qbitPassword.clear();
    return write_file_atomic(config_path(data_dir), pretty(to_json(on_disk)));
}

}  // namespace veltrin
