#include "core/kernel/config.h"

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/kernel/data_folder.h"

#include <fmt/format.h>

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
    return data_dir / kConfigFile;
}

// ---- secrets ----

Status SecretStore::stage(const SecretSet& next, std::uint64_t) {
    for (const auto& [name, value] : next.values) TRY_STATUS(set(name, value));
    return {};
}

Result<std::optional<SecretSet>> SecretStore::read_set(std::optional<std::uint64_t> generation,
                                                       const std::vector<std::string>& names) {
    SecretSet out;
    out.generation = generation.value_or(0);
    for (const auto& name : names) out.values[name] = TRY(get(name));
    return out;
}

Status SecretStore::settle(std::uint64_t) {
    return {};
}

namespace {

constexpr const char* kGenerationKey = "generation";
constexpr const char* kPreviousKey = "previous";

// The generation a settings or secrets document carries; none in a file from before generations.
std::optional<std::uint64_t> generation_of(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(kGenerationKey);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

SecretSet secret_set_of(const Json& doc) {
    SecretSet s;
    s.generation = generation_of(doc).value_or(0);
    for (const auto& [name, value] : doc.items())
        if (name != kGenerationKey && name != kPreviousKey && value.is_string())
            s.values[name] = value.get<std::string>();
    return s;
}

Json secret_doc_of(const SecretSet& s) {
    Json doc = Json::object();
    for (const auto& [name, value] : s.values)
        if (!value.empty()) doc[name] = value;
    if (s.generation != 0) doc[kGenerationKey] = s.generation;
    return doc;
}

// The file's document: empty when there is no file. A file that exists but does not read as a
// JSON object is an error, so that nothing is written over the secrets it may still hold.
Result<Json> read_secret_doc(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return Json::object();
    auto fault = [&](const std::string& why) {
        return fail(AppError::io(fmt::format(
            "the secrets file {} cannot be read ({}); it was left as it is", file.string(), why)));
    };
    auto text = read_file(file);
    if (!text) return fault(ec ? ec.message() : std::string(std::strerror(errno)));
    auto doc = parse_json<Json>(*text);
    if (!doc) return fault(one_line(doc.error().message()));
    if (!doc->is_object()) return fault("not a JSON object");
    return std::move(*doc);
}

Status write_secret_doc(const fs::path& file, const Json& doc) {
    return write_file_atomic(file, doc.dump(2), /*user_only=*/true);
}

}  // namespace

Result<std::string> FileSecretStore::get(const std::string& name) {
    auto doc = TRY(read_secret_doc(file_));
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

Status FileSecretStore::set(const std::string& name, const std::string& value) {
    auto doc = TRY(read_secret_doc(file_));
    if (name == kGenerationKey || name == kPreviousKey)
        return fail(AppError::other(fmt::format("{} is not a secret's name", name)));
    if (value.empty())
        doc.erase(name);
    else
        doc[name] = value;
    return write_secret_doc(file_, doc);
}

Status FileSecretStore::stage(const SecretSet& next, std::uint64_t keep) {
    auto doc = TRY(read_secret_doc(file_));
    Json out = secret_doc_of(next);
    std::optional<SecretSet> kept;
    if (generation_of(doc).value_or(0) == keep)
        kept = secret_set_of(doc);
    else if (auto prev = doc.find(kPreviousKey);
             prev != doc.end() && prev->is_object() && generation_of(*prev).value_or(0) == keep)
        kept = secret_set_of(*prev);
    if (kept && kept->generation != next.generation) out[kPreviousKey] = secret_doc_of(*kept);
    return write_secret_doc(file_, out);
}

Result<std::optional<SecretSet>> FileSecretStore::read_set(std::optional<std::uint64_t> generation,
                                                           const std::vector<std::string>&) {
    auto doc = TRY(read_secret_doc(file_));
    if (!generation || generation_of(doc).value_or(0) == *generation) return secret_set_of(doc);
    if (auto prev = doc.find(kPreviousKey);
        prev != doc.end() && prev->is_object() && generation_of(*prev).value_or(0) == *generation)
        return secret_set_of(*prev);
    return std::nullopt;
}

Status FileSecretStore::settle(std::uint64_t generation) {
    auto doc = TRY(read_secret_doc(file_));
    if (!doc.contains(kPreviousKey) && generation_of(doc).value_or(0) == generation) return {};
    auto set = TRY(read_set(generation, {}));
    if (!set) return {};
    return write_secret_doc(file_, secret_doc_of(*set));
}

// ---- the settings file ----

namespace {

// Saves and start-up take this lock, so that a start never removes the temporary files of a save
// in flight, and saves of two processes on one data folder take turns.
fs::path settings_lock_path(const fs::path& data_dir) {
    return data_dir / kSettingsLockFile;
}

const std::vector<std::string> kSecretNames = {kSecretProwlarrKey, kSecretQbitPassword,
                                               kSecretAgentKey};

}  // namespace

Config load_config(const fs::path& data_dir, SecretStore& secrets) {
    std::optional<FileLock> lock;
    std::error_code ec;
    if (fs::is_directory(data_dir, ec)) {
        if (auto l = FileLock::acquire(settings_lock_path(data_dir))) {
            lock.emplace(std::move(*l));
            // Left by a save that was killed: no save can be running while we hold the lock.
            for (const char* name : {kConfigFile, kSecretsFile})
                remove_stale_temporaries(data_dir / name);
        }
    }

    Config c;
    std::optional<std::uint64_t> generation;
    const fs::path path = config_path(data_dir);
    if (auto text = read_file(path)) {
        auto doc = parse_json_strict(*text);
        auto parsed = doc ? config_from_json(*doc) : Result<Config>(fail(doc.error()));
        if (parsed) {
            c = std::move(*parsed);
            generation = generation_of(*doc);
        } else {
            // Kept aside, so that the next save does not overwrite what the user may want back;
            // one kept before is never written over.
            std::string reason = parsed.error().text;
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            auto aside = rename_without_overwrite(path, data_dir / kInvalidConfigFile);
            if (!aside)
                diag(fmt::format(
                    "config.json could not be read ({}); could not keep it aside: {}; started "
                    "from the defaults",
                    reason, aside.error().text));
            else
                diag(
                    fmt::format("config.json could not be read ({}); kept it as {} and started "
                                "from the defaults",
                                reason, aside->filename().string()));
        }
    }

    // The secrets saved together with this file. A file without a generation (from before
    // generations, or none at all) takes only secrets without one: a set staged by a save that
    // never committed belongs to no settings file.
    SecretSet stored;
    if (auto set = secrets.read_set(generation.value_or(0), kSecretNames); !set)
        diag(fmt::format("{}; the Prowlarr API key and the qBittorrent password start empty",
                         set.error().text));
    else if (!*set && generation)
        diag(
            fmt::format("{} holds no secrets saved with config.json; the Prowlarr API key and the "
                        "qBittorrent password start empty",
                        secrets.where()));
    else if (*set)
        stored = std::move(**set);
    auto fill = [&](std::string& field, const char* name) {
        if (!field.empty()) return;  // an older file that still holds it readable
        field = stored.values[name];
    };
    fill(c.prowlarrApiKey, kSecretProwlarrKey);
    fill(c.qbitPassword, kSecretQbitPassword);
    fill(c.agentApiKey, kSecretAgentKey);
    return c;
}

Status save_config(const fs::path& data_dir, const Config& c, SecretStore& secrets) {
    TRY_STATUS(create_user_only_dir(data_dir));
    auto lock = TRY(FileLock::acquire(settings_lock_path(data_dir)));
    const fs::path path = config_path(data_dir);

    // The secrets are staged next to those the file names now, then the file is replaced: that
    // rename commits the save. A crash before it leaves the previous pair, after it the new one.
    std::uint64_t committed = 0;
    if (auto text = read_file(path))
        if (auto doc = parse_json<Json>(*text)) committed = generation_of(*doc).value_or(0);
    SecretSet next;
    next.generation = committed + 1;
    next.values = {{kSecretProwlarrKey, c.prowlarrApiKey},
                   {kSecretQbitPassword, c.qbitPassword},
                   {kSecretAgentKey, c.agentApiKey}};
    if (auto s = secrets.stage(next, committed); !s)
        return fail(s.error().kind == AppError::Kind::Io ? s.error()
                                                         : AppError::io(s.error().message()));

    Config on_disk = c;
    on_disk.prowlarrApiKey.clear();
    on_disk.qbitPassword.clear();
    on_disk.agentApiKey.clear();
    OJson doc = to_json(on_disk);
    doc[kGenerationKey] = next.generation;
    TRY_STATUS(write_file_atomic(path, pretty(doc), /*user_only=*/true));

    if (auto s = secrets.settle(next.generation); !s)
        diag(fmt::format("the secrets of earlier saves could not be dropped: {}",
                         one_line(s.error().message())));
    return {};
}

}  // namespace veltrin
