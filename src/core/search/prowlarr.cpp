#include "core/search/prowlarr.h"

#include <fmt/format.h>

#include <limits>

namespace veltrin {

namespace {

using Obj = const OJson&;

// null and missing read the same.
const OJson* member(Obj j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string type_error(const char* key, const char* want, const OJson& v) {
    return fmt::format("invalid type for `{}`: {}, expected {}", key, describe_json(Json(v)), want);
}

Result<std::optional<std::string>> opt_text(Obj j, const char* key) {
    auto* v = member(j, key);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return fail(AppError::json(type_error(key, "a string", *v)));
    return std::optional<std::string>{v->get<std::string>()};
}

template <typename Int>
Result<std::optional<Int>> opt_int(Obj j, const char* key) {
    auto* v = member(j, key);
    if (!v) return std::optional<Int>{};
    if (v->is_number_integer()) {
        bool fits = v->is_number_unsigned()
                        ? v->get<std::uint64_t>() <=
                              static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
                        : (v->get<std::int64_t>() >= std::numeric_limits<Int>::min() &&
                           v->get<std::int64_t>() <= std::numeric_limits<Int>::max());
        if (fits) return std::optional<Int>{static_cast<Int>(v->get<std::int64_t>())};
    }
    return fail(AppError::json(type_error(key, sizeof(Int) == 4 ? "i32" : "i64", *v)));
}

template <typename Int>
Result<Int> int_or_zero(Obj j, const char* key) {
    auto v = TRY(opt_int<Int>(j, key));
    return v.value_or(0);
}

Result<ProwlarrCategory> category_from_json(Obj j) {
    if (!j.is_object())
        return fail(AppError::json(
            fmt::format("category is {}, expected an object", describe_json(Json(j)))));
    ProwlarrCategory c;
    auto id = TRY(opt_int<std::int32_t>(j, "id"));
    if (!id) return fail(AppError::json("missing field `id` in a category"));
    c.id = *id;
    c.name = TRY(opt_text(j, "name"));
    return c;
}

std::string index_path(std::int32_t id) {
    return fmt::format("/api/v1/indexer/{}", id);
}

}  // namespace

AppError decode_error(std::string_view detail) {
    return AppError::http(fmt::format("error decoding response body: {}", detail));
}

OJson to_json(const ProwlarrCategory& c) {
    OJson j = OJson::object();
    j["id"] = c.id;
    j["name"] = or_null(c.name);
    return j;
}

OJson to_json(const ProwlarrRelease& r) {
    OJson j = OJson::object();
    j["guid"] = or_null(r.guid);
    j["title"] = r.title;
    j["size"] = r.size;
    j["indexer"] = or_null(r.indexer);
    j["indexerId"] = r.indexerId;
    j["infoUrl"] = or_null(r.infoUrl);
    j["downloadUrl"] = or_null(r.downloadUrl);
    j["magnetUrl"] = or_null(r.magnetUrl);
    j["infoHash"] = or_null(r.infoHash);
    j["seeders"] = or_null(r.seeders);
    j["leechers"] = or_null(r.leechers);
    j["protocol"] = or_null(r.protocol);
    j["publishDate"] = or_null(r.publishDate);
    j["age"] = r.age;
    j["grabs"] = or_null(r.grabs);
    OJson cats = OJson::array();
    for (const auto& c : r.categories) cats.push_back(to_json(c));
    j["categories"] = std::move(cats);
    j["imdbId"] = or_null(r.imdbId);
    j["tmdbId"] = or_null(r.tmdbId);
    j["tvdbId"] = or_null(r.tvdbId);
    return j;
}

OJson to_json(const ProwlarrIndexer& i) {
    OJson j = OJson::object();
    j["id"] = i.id;
    j["name"] = i.name;
    j["enable"] = i.enable;
    j["protocol"] = or_null(i.protocol);
    j["privacy"] = or_null(i.privacy);
    j["capabilities"] = or_null(i.capabilities);
    return j;
}

Result<ProwlarrRelease> release_from_json(const OJson& j) {
    if (!j.is_object())
        return fail(AppError::json(
            fmt::format("release is {}, expected an object", describe_json(Json(j)))));
    ProwlarrRelease r;
    r.guid = TRY(opt_text(j, "guid"));
    auto title = TRY(opt_text(j, "title"));
    if (!title) return fail(AppError::json("missing field `title`"));
    r.title = std::move(*title);
    r.size = TRY(int_or_zero<std::int64_t>(j, "size"));
    r.indexer = TRY(opt_text(j, "indexer"));
    r.indexerId = TRY(int_or_zero<std::int32_t>(j, "indexerId"));
    r.infoUrl = TRY(opt_text(j, "infoUrl"));
    r.downloadUrl = TRY(opt_text(j, "downloadUrl"));
    r.magnetUrl = TRY(opt_text(j, "magnetUrl"));
    r.infoHash = TRY(opt_text(j, "infoHash"));
    r.seeders = TRY(opt_int<std::int32_t>(j, "seeders"));
    r.leechers = TRY(opt_int<std::int32_t>(j, "leechers"));
    r.protocol = TRY(opt_text(j, "protocol"));
    r.publishDate = TRY(opt_text(j, "publishDate"));
    r.age = TRY(int_or_zero<std::int64_t>(j, "age"));
    r.grabs = TRY(opt_int<std::int32_t>(j, "grabs"));
    if (auto* cats = member(j, "categories")) {
        if (!cats->is_array())
            return fail(AppError::json(type_error("categories", "a sequence", *cats)));
        for (const auto& c : *cats) r.categories.push_back(TRY(category_from_json(c)));
    }
    if (auto* imdb = member(j, "imdbId")) r.imdbId = *imdb;
    r.tmdbId = TRY(opt_int<std::int64_t>(j, "tmdbId"));
    r.tvdbId = TRY(opt_int<std::int64_t>(j, "tvdbId"));
    return r;
}

Result<ProwlarrIndexer> indexer_from_json(const OJson& j) {
    if (!j.is_object())
        return fail(AppError::json(
            fmt::format("indexer is {}, expected an object", describe_json(Json(j)))));
    ProwlarrIndexer i;
    auto id = TRY(opt_int<std::int32_t>(j, "id"));
    if (!id) return fail(AppError::json("missing field `id`"));
    i.id = *id;
    auto name = TRY(opt_text(j, "name"));
    if (!name) return fail(AppError::json("missing field `name`"));
    i.name = std::move(*name);
    if (auto* en = member(j, "enable")) {
        if (!en->is_boolean()) return fail(AppError::json(type_error("enable", "a boolean", *en)));
        i.enable = en->get<bool>();
    }
    i.protocol = TRY(opt_text(j, "protocol"));
    i.privacy = TRY(opt_text(j, "privacy"));
    if (auto* caps = member(j, "capabilities")) i.capabilities = *caps;
    return i;
}

Result<std::vector<ProwlarrRelease>> releases_from_json(const OJson& j) {
    if (!j.is_array())
        return fail(AppError::json(fmt::format("{}, expected a sequence", describe_json(Json(j)))));
    std::vector<ProwlarrRelease> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(TRY(release_from_json(item)));
    return out;
}

Result<std::vector<ProwlarrIndexer>> indexers_from_json(const OJson& j) {
    if (!j.is_array())
        return fail(AppError::json(fmt::format("{}, expected a sequence", describe_json(Json(j)))));
    std::vector<ProwlarrIndexer> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(TRY(indexer_from_json(item)));
    return out;
}

Result<ProwlarrClient> ProwlarrClient::create(const Config& config, const HttpClient& http) {
    if (config.prowlarrApiKey.empty()) return fail(AppError::not_configured("Prowlarr"));
    std::string base = config.prowlarrUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return ProwlarrClient(std::move(base), config.prowlarrApiKey, http);
}

std::string ProwlarrClient::url(std::string_view path) const {
    return join_url(base_, path);
}

AppError ProwlarrClient::rejected(const HttpResponse& res) {
    return AppError::prowlarr(static_cast<std::uint16_t>(res.status),
                              truncate_chars(res.body, 300));
}

Result<HttpResponse> ProwlarrClient::send(HttpRequest req) const {
    req.headers.emplace_back("X-Api-Key", key_);
    return http_.send(req);
}

Result<HttpResponse> ProwlarrClient::checked(HttpRequest req) const {
    auto res = TRY(send(std::move(req)));
    if (!res.ok()) return fail(rejected(res));
    return res;
}

Result<OJson> ProwlarrClient::json_call(HttpRequest req) const {
    auto res = TRY(checked(std::move(req)));
    try {
        return OJson::parse(res.body);
    } catch (const std::exception& e) {
        return fail(decode_error(e.what()));
    }
}

namespace {
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers.emplace_back("Accept", "application/json");
    return r;
}
HttpRequest with_json_body(std::string method, std::string url, const OJson& body) {
    HttpRequest r = get(std::move(url));
    r.method = std::move(method);
    r.body = compact(body);
    r.content_type = "application/json";
    return r;
}
template <typename T>
Result<T> decoded(Result<T> r) {
    if (!r) return fail(decode_error(r.error().text));
    return r;
}
}  // namespace

Result<std::vector<ProwlarrIndexer>> ProwlarrClient::list_indexers() const {
    auto j = TRY(json_call(get(url("/api/v1/indexer"))));
    return decoded(indexers_from_json(j));
}

HttpRequest ProwlarrClient::search_request(const std::string& query,
                                           const std::vector<std::int32_t>& categories,
                                           const std::vector<std::int32_t>& indexer_ids,
                                           std::int32_t limit) const {
    HttpRequest req = get(url("/api/v1/search"));
    req.query.emplace_back("query", query);
    req.query.emplace_back("type", "search");
    req.query.emplace_back("limit", std::to_string(limit));
    req.query.emplace_back("offset", "0");
    for (auto c : categories) req.query.emplace_back("categories", std::to_string(c));
    for (auto id : indexer_ids) req.query.emplace_back("indexerIds", std::to_string(id));
    req.headers.emplace_back("X-Api-Key", key_);
    return req;
}

Result<std::vector<ProwlarrRelease>> ProwlarrClient::search_answer(Result<HttpResponse> res) {
    auto answer = TRY(std::move(res));
    if (!answer.ok()) return fail(rejected(answer));
    OJson j;
    try {
        j = OJson::parse(answer.body);
    } catch (const std::exception& e) {
        return fail(decode_error(e.what()));
    }
    return decoded(releases_from_json(j));
}

Result<std::vector<ProwlarrRelease>> ProwlarrClient::search(
    const std::string& query, const std::vector<std::int32_t>& categories,
    const std::vector<std::int32_t>& indexer_ids, std::int32_t limit,
    const CancelToken& cancel) const {
    HttpRequest req = search_request(query, categories, indexer_ids, limit);
    req.cancel = cancel;
    return search_answer(http_.send(req));
}

void ProwlarrClient::search_each(const std::string& query,
                                 const std::vector<std::int32_t>& categories,
                                 const std::vector<std::int32_t>& indexer_ids, std::int32_t limit,
                                 const std::vector<CancelToken>& cancels,
                                 const EachDone& done) const {
    std::vector<HttpRequest> reqs;
    reqs.reserve(indexer_ids.size());
    for (std::size_t i = 0; i < indexer_ids.size(); ++i) {
        reqs.push_back(search_request(query, categories, {indexer_ids[i]}, limit));
        if (i < cancels.size()) reqs.back().cancel = cancels[i];
    }
    http_.send_all(
        reqs, [&](std::size_t i, Result<HttpResponse> r) { done(i, search_answer(std::move(r))); });
}

Result<std::vector<OJson>> ProwlarrClient::indexer_schema() const {
    auto j = TRY(json_call(get(url("/api/v1/indexer/schema"))));
    if (!j.is_array())
        return fail(decode_error(fmt::format("{}, expected a sequence", describe_json(Json(j)))));
    std::vector<OJson> out;
    out.reserve(j.size());
    for (auto& d : j) out.push_back(std::move(d));
    return out;
}

Result<OJson> ProwlarrClient::add_indexer(const OJson& definition) const {
    return json_call(with_json_body("POST", url("/api/v1/indexer"), definition));
}

Result<OJson> ProwlarrClient::get_indexer(std::int32_t id) const {
    return json_call(get(url(index_path(id))));
}

Status ProwlarrClient::update_indexer(std::int32_t id, const OJson& record) const {
    TRY(checked(with_json_body("PUT", url(index_path(id)), record)));
    return {};
}

Status ProwlarrClient::remove_indexer(std::int32_t id) const {
    HttpRequest r = get(url(index_path(id)));
    r.method = "DELETE";
    TRY(checked(std::move(r)));
    return {};
}

Result<OJson> ProwlarrClient::system_status() const {
    return json_call(get(url("/api/v1/system/status")));
}

}  // namespace veltrin
