#include "core/kernel/config.h"

#include "core/base/files.h"
#include "core/base/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <type_traits>
#include <utility>

namespace veltrin {

namespace fs = std::filesystem;

namespace {

using Fields = FieldReader<Json>;

template <typename E>
struct Names;
template <>
struct Names<SeedPolicy> {
    static constexpr std::pair<SeedPolicy, std::string_view> list[] = {
        {SeedPolicy::Default, "default"}, {SeedPolicy::Ratio, "ratio"}, {SeedPolicy::None, "none"}};
};
template <>
struct Names<MedicMode> {
    static constexpr std::pair<MedicMode, std::string_view> list[] = {
        {MedicMode::Propose, "propose"}, {MedicMode::Auto, "auto"}, {MedicMode::Off, "off"}};
};

template <typename E>
std::string_view name_of(E e) {
    for (const auto& [value, name] : Names<E>::list)
        if (value == e) return name;
    return Names<E>::list[0].second;
}

// How one kind of value is read and written.
template <typename T>
Status read_value(const Fields& f, const char* key, T& out) {
    return f.read(key, out);
}
template <typename T>
OJson write_value(const T& v) {
    return OJson(v);
}

Status read_value(const Fields& f, const char* key, QualityProfile& out) {
    if (const Json* q = TRY(f.object(key, "struct QualityProfile")))
        out = TRY(quality_from_json(*q));
    return {};
}
OJson write_value(const QualityProfile& q) {
    return to_json(q);
}

// One setting: its key, how it is read into the record and how it is written from it.
template <typename S>
struct Field {
    const char* key;
    Status (*read)(const Fields&, const char*, S&);
    OJson (*write)(const S&);
};

template <typename M>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
    using Owner = S;
};

template <auto M>
Field<typename MemberOf<decltype(M)>::Owner> field(const char* key) {
    using S = typename MemberOf<decltype(M)>::Owner;
    return {key,
            [](const Fields& f, const char* k, S& s) -> Status { return read_value(f, k, s.*M); },
            [](const S& s) { return write_value(s.*M); }};
}

#define VELTRIN_QUALITY_FIELD(type, name, ...) field<&QualityProfile::name>(#name),
#define VELTRIN_CONFIG_FIELD(type, name, ...) field<&Config::name>(#name),
const Field<QualityProfile> kQualityFields[] = {VELTRIN_QUALITY_FIELDS(VELTRIN_QUALITY_FIELD)};
const Field<Config> kConfigFields[] = {VELTRIN_CONFIG_FIELDS(VELTRIN_CONFIG_FIELD)};
#undef VELTRIN_QUALITY_FIELD
#undef VELTRIN_CONFIG_FIELD

template <typename S, std::size_t N>
OJson write_all(const Field<S> (&fields)[N], const S& s) {
    OJson j = OJson::object();
    for (const auto& fd : fields) j[fd.key] = fd.write(s);
    return j;
}

// Missing keys keep their defaults; unknown keys are ignored; the first bad value fails it all.
template <typename S, std::size_t N>
Result<S> read_all(const Field<S> (&fields)[N], const Json& j) {
    Fields f(j, FieldForm::settings());
    S s;
    for (const auto& fd : fields) TRY_STATUS(fd.read(f, fd.key, s));
    return s;
}

}  // namespace

std::string_view to_string(SeedPolicy p) {
    return name_of(p);
}
std::string_view to_string(MedicMode m) {
    return name_of(m);
}

template <typename E>
E kind_from(std::string_view text, E otherwise) {
    for (const auto& [value, name] : Names<E>::list)
        if (name == text) return value;
    return otherwise;
}

SeedPolicy seed_policy(std::string_view text) {
    return kind_from(text, SeedPolicy::Default);
}

MedicMode medic_mode(std::string_view text) {
    return kind_from(text, MedicMode::Propose);
}

OJson to_json(const QualityProfile& q) {
    return write_all(kQualityFields, q);
}

OJson to_json(const Config& c) {
    return write_all(kConfigFields, c);
}

Result<QualityProfile> quality_from_json(const Json& j) {
    if (!j.is_object())
        return fail(AppError::json(fmt::format(
            "defaultQuality: invalid type: {}, expected struct QualityProfile", describe_json(j))));
    return read_all(kQualityFields, j);
}

Result<Config> config_from_json(const Json& j) {
    if (!j.is_object())
        return fail(AppError::json(
            fmt::format("invalid type: {}, expected struct Config", describe_json(j))));
    return read_all(kConfigFields, j);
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
    auto j = parse_json<Json>(*text);
    if (!j || !j->is_object()) return std::string();
    auto it = j->find(name);
    if (it == j->end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

Status FileSecretStore::set(const std::string& name, const std::string& value) {
    Json j = Json::object();
    if (auto text = read_file(file_)) {
        auto parsed = parse_json<Json>(*text);
        if (parsed && parsed->is_object()) j = std::move(*parsed);
    }
    if (value.empty())
        j.erase(name);
    else
        j[name] = value;
    return write_file_atomic(file_, j.dump(2), /*user_only=*/true);
}

Config load_config(const fs::path& data_dir, SecretStore& secrets) {
    Config c;
    const fs::path path = config_path(data_dir);
    if (auto text = read_file(path)) {
        if (auto parsed = config_from_text(*text)) {
            c = std::move(*parsed);
        } else {
            // Kept aside, so that the next save does not overwrite what the user may want back.
            fs::path aside = path;
            aside += ".invalid";
            std::string reason = parsed.error().text;
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            std::error_code ec;
            fs::rename(path, aside, ec);
            if (ec)
                diag(
                    fmt::format("config.json could not be read ({}); could not keep it as {}: {}; "
                                "started from the defaults",
                                reason, aside.filename().string(), ec.message()));
            else
                diag(
                    fmt::format("config.json could not be read ({}); kept it as {} and started "
                                "from the defaults",
                                reason, aside.filename().string()));
        }
    }
    auto fill = [&](std::string& field, const char* name) {
        if (!field.empty()) return;  // an older file that still holds it readable
        if (auto v = secrets.get(name)) field = std::move(*v);
    };
    fill(c.prowlarrApiKey, kSecretProwlarrKey);
    fill(c.qbitPassword, kSecretQbitPassword);
    fill(c.agentApiKey, kSecretAgentKey);
    return c;
}

Status save_config(const fs::path& data_dir, const Config& c, SecretStore& secrets) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return fail(AppError::io(fmt::format("create {}: {}", data_dir.string(), ec.message())));
    for (auto [name, value] : {std::pair{kSecretProwlarrKey, &c.prowlarrApiKey},
                               std::pair{kSecretQbitPassword, &c.qbitPassword},
                               std::pair{kSecretAgentKey, &c.agentApiKey}}) {
        if (auto s = secrets.set(name, *value); !s)
            return fail(s.error().kind == AppError::Kind::Io ? s.error()
                                                             : AppError::io(s.error().message()));
    }
    Config on_disk = c;
    on_disk.prowlarrApiKey.clear();
    on_disk.qbitPassword.clear();
    on_disk.agentApiKey.clear();
    return write_file_atomic(config_path(data_dir), pretty(to_json(on_disk)));
}

}  // namespace veltrin
