/*
 * Converts Prowlarr's JSON into ProwlarrRelease, ProwlarrIndexer and ProwlarrCategory records and
 * back, and wraps the HTTP calls the client makes. Decoding works either on a parsed OJson
 * document (the *_from_json functions) or straight from an answer's text through read_json_array,
 * which hands each array element to the same per-record decoders. Every client request starts from
 * get or with_json_body. send adds the X-Api-Key header and same-host redirects, checked then
 * passes the answer through accepted, and json_call decodes the body. Failures are tagged as
 * concerning Prowlarr through concerning().
 */
#include "core/search/prowlarr.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrin {

namespace {

using Fields = FieldReader<OJson>;

// What the client's calls fail with concerns Prowlarr: the transport, refusals and answers that do
// not decode.
constexpr auto kProwlarr = AppError::Service::Prowlarr;

// Reads a required id and an optional name. Unlike the release and indexer readers, this one
// builds its FieldReader with a FieldForm whose where text is " in a category".
Result<ProwlarrCategory> category_from_json(const OJson& j) {
    if (!j.is_object())
        return fail(
            AppError::json(fmt::format("category is {}, expected an object", describe_json(j))));
    FieldForm form;
    form.where = " in a category";
    Fields f(j, form);
    ProwlarrCategory c;
    c.id = TRY(f.req<std::int32_t>("id"));
    c.name = TRY(f.opt<std::string>("name"));
    return c;
}

// Shared by get_indexer, update_indexer and remove_indexer. For example, id 7 gives
// "/api/v1/indexer/7".
std::string index_path(std::int32_t id) {
    return fmt::format("/api/v1/indexer/{}", id);
}

}  // namespace

// The range test runs before the cast because converting a double beyond int64's range is
// undefined. A value such as 9.3e18 returns 0 instead, and 1500.9 becomes 1500.
std::int64_t size_from_number(double bytes) {
    // Also false for not-a-number; a fraction of a byte is dropped.
    if (!(bytes >= 1.0 && bytes <= static_cast<double>(kMaxReleaseSize))) return 0;
    return static_cast<std::int64_t>(bytes);
}

OJson to_json(const ProwlarrCategory& c) {
    OJson j = OJson::object();
    j["id"] = c.id;
    j["name"] = or_null(c.name);
    return j;
}

// Optional fields become null through or_null, while title, size, indexerId and age are always
// written as values, so an unknown size appears as 0. Categories go through the category overload,
// in their stored order.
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

// Only title is required. size, indexerId and age fall back to zero through or_zero. Fields are
// read in struct order and the first failing TRY returns, so a release with two bad fields reports
// the earlier one.
Result<ProwlarrRelease> release_from_json(const OJson& j) {
    if (!j.is_object())
        return fail(
            AppError::json(fmt::format("release is {}, expected an object", describe_json(j))));
    Fields f(j);
    ProwlarrRelease r;
    r.guid = TRY(f.opt<std::string>("guid"));
    r.title = TRY(f.req<std::string>("title"));
    // The size is read as a double so that any JSON number decodes; size_from_number then maps
    // values outside the known range to 0.
    r.size = size_from_number(TRY(f.or_zero<double>("size")));
    r.indexer = TRY(f.opt<std::string>("indexer"));
    r.indexerId = TRY(f.or_zero<std::int32_t>("indexerId"));
    r.infoUrl = TRY(f.opt<std::string>("infoUrl"));
    r.downloadUrl = TRY(f.opt<std::string>("downloadUrl"));
    r.magnetUrl = TRY(f.opt<std::string>("magnetUrl"));
    r.infoHash = TRY(f.opt<std::string>("infoHash"));
    r.seeders = TRY(f.opt<std::int32_t>("seeders"));
    r.leechers = TRY(f.opt<std::int32_t>("leechers"));
    r.protocol = TRY(f.opt<std::string>("protocol"));
    r.publishDate = TRY(f.opt<std::string>("publishDate"));
    r.age = TRY(f.or_zero<std::int64_t>("age"));
    r.grabs = TRY(f.opt<std::int32_t>("grabs"));
    // f.array yields a pointer that is null when the key is absent, leaving categories empty. A
    // single category that fails to decode fails the whole release.
    if (auto* cats = TRY(f.array("categories")))
        for (const auto& c : *cats) r.categories.push_back(TRY(category_from_json(c)));
    // imdbId is copied as found, with no TRY and no type check, so a number and a text both pass.
    if (auto* imdb = f.find("imdbId")) r.imdbId = *imdb;
    r.tmdbId = TRY(f.opt<std::int64_t>("tmdbId"));
    r.tvdbId = TRY(f.opt<std::int64_t>("tvdbId"));
    return r;
}

Result<ProwlarrIndexer> indexer_from_json(const OJson& j) {
    if (!j.is_object())
        return fail(
            AppError::json(fmt::format("indexer is {}, expected an object", describe_json(j))));
    Fields f(j);
    ProwlarrIndexer i;
    i.id = TRY(f.req<std::int32_t>("id"));
    i.name = TRY(f.req<std::string>("name"));
    // read fills i.enable in place and returns a Status rather than a value, hence TRY_STATUS.
    TRY_STATUS(f.read("enable", i.enable));
    i.protocol = TRY(f.opt<std::string>("protocol"));
    i.privacy = TRY(f.opt<std::string>("privacy"));
    if (auto* caps = f.find("capabilities")) i.capabilities = *caps;
    return i;
}

// A top level that is not an array fails. Otherwise every element must decode, and the first one
// that fails ends the whole list with its error.
Result<std::vector<ProwlarrRelease>> releases_from_json(const OJson& j) {
    if (!j.is_array())
        return fail(AppError::json(fmt::format("{}, expected a sequence", describe_json(j))));
    std::vector<ProwlarrRelease> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(TRY(release_from_json(item)));
    return out;
}

Result<std::vector<ProwlarrIndexer>> indexers_from_json(const OJson& j) {
    if (!j.is_array())
        return fail(AppError::json(fmt::format("{}, expected a sequence", describe_json(j))));
    std::vector<ProwlarrIndexer> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(TRY(indexer_from_json(item)));
    return out;
}

namespace {

// The error read_json_array is given for a top level that is not an array. Its text matches the
// one releases_from_json and indexers_from_json produce, so both decoding paths report alike.
AppError not_a_list(const OJson& top) {
    return AppError::json(fmt::format("{}, expected a sequence", describe_json(top)));
}

// Names the same 19 keys release_from_json reads, and is the key test read_json_array gets for
// release elements. A key added to the decoder belongs here too.
bool is_release_key(std::string_view k) {
    static constexpr std::string_view keys[] = {
        "guid",      "title",      "size",    "indexer",  "indexerId", "infoUrl",     "downloadUrl",
        "magnetUrl", "infoHash",   "seeders", "leechers", "protocol",  "publishDate", "age",
        "grabs",     "categories", "imdbId",  "tmdbId",   "tvdbId"};
    return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}

// The six keys indexer_from_json reads, given to read_json_array as the key test for indexer
// elements.
bool is_indexer_key(std::string_view k) {
    return k == "id" || k == "name" || k == "enable" || k == "protocol" || k == "privacy" ||
           k == "capabilities";
}

}  // namespace

// Each element read_json_array produces is decoded at once and appended. A failing element returns
// its error from the callback, and TRY carries it out. may_stop_short is passed through.
Result<ReleasesRead> releases_from_text(std::string_view text, bool may_stop_short) {
    ReleasesRead out;
    auto read = TRY(read_json_array(
        text, is_release_key,
        [&](OJson&& item) -> Status {
            out.releases.push_back(TRY(release_from_json(item)));
            return {};
        },
        not_a_list, may_stop_short));
    // Records whether the text ended inside the list, so callers can tell a partial list from a
    // complete one.
    out.stopped_short = read.stopped_short;
    return out;
}

// No may_stop_short is given here, so indexer lists take read_json_array's default. Its result is
// used only for failure.
Result<std::vector<ProwlarrIndexer>> indexers_from_text(std::string_view text) {
    std::vector<ProwlarrIndexer> out;
    TRY(read_json_array(
        text, is_indexer_key,
        [&](OJson&& item) -> Status {
            out.push_back(TRY(indexer_from_json(item)));
            return {};
        },
        not_a_list));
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
    return refusal(AppError::Kind::Prowlarr, res);
}

// Appends the key header to whatever headers the request already had. The status is not checked
// here; only transport failures come back as errors, tagged as concerning Prowlarr.
Result<HttpResponse> ProwlarrClient::send(HttpRequest req) const {
    req.headers.emplace_back("X-Api-Key", key_);
    req.redirects = HttpRequest::Redirects::SameHost;  // a proxy in front; the key stays on it
    return concerning(kProwlarr, http_.send(req));
}

// send already tags transport failures; accepted then turns a refused status into a Prowlarr
// error.
Result<HttpResponse> ProwlarrClient::checked(HttpRequest req) const {
    return accepted(AppError::Kind::Prowlarr, send(std::move(req)));
}

// A failure from checked is returned as it is by TRY; concerning is applied here only to a failure
// to decode the body.
Result<OJson> ProwlarrClient::json_call(HttpRequest req) const {
    return concerning(kProwlarr, json_answer<OJson>(TRY(checked(std::move(req)))));
}

namespace {
// The base of every request: the url and an Accept header for JSON. The method is left at
// HttpRequest's default unless the caller sets one.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers.emplace_back("Accept", "application/json");
    return r;
}
// Starts from get, so body requests also carry the Accept header. The body is written as compact
// JSON text.
HttpRequest with_json_body(std::string method, std::string url, const OJson& body) {
    HttpRequest r = get(std::move(url));
    r.method = std::move(method);
    r.body = compact(body);
    r.content_type = "application/json";
    return r;
}
}  // namespace

// Decodes with indexers_from_text straight from the body rather than through json_call, so no
// document of the whole answer is built.
Result<std::vector<ProwlarrIndexer>> ProwlarrClient::list_indexers(
    const CancelToken& cancel) const {
    HttpRequest req = get(url("/api/v1/indexer"));
    req.cancel = cancel;
    auto answer = TRY(checked(std::move(req)));
    return concerning(kProwlarr, decoded(indexers_from_text(answer.body)));
}

// Adds the key and same-host redirects itself, as send does, because search and search_each hand
// the request straight to http_. For example, query "x", categories {5000}, ids {3,4} and limit
// 100 give the parameters query=x, type=search, limit=100, offset=0, categories=5000,
// indexerIds=3, indexerIds=4, in that order.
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
    req.redirects = HttpRequest::Redirects::SameHost;
    return req;
}

// Static so that it can read each response of search_each. The response's cut flag goes both into
// the answer and into releases_from_text as may_stop_short, so a body stopped by the budget yields
// the releases complete before the cut. bytes is the body's size as received.
Result<SearchAnswer> ProwlarrClient::search_answer(Result<HttpResponse> res) {
    auto answer = TRY(accepted(AppError::Kind::Prowlarr, concerning(kProwlarr, std::move(res))));
    SearchAnswer out;
    out.bytes = answer.body.size();
    out.cut = answer.cut;
    auto read = TRY(concerning(kProwlarr, decoded(releases_from_text(answer.body, answer.cut))));
    out.releases = std::move(read.releases);
    return out;
}

Result<std::vector<ProwlarrRelease>> ProwlarrClient::search(
    const std::string& query, const std::vector<std::int32_t>& categories,
    const std::vector<std::int32_t>& indexer_ids, std::int32_t limit,
    const CancelToken& cancel) const {
    HttpRequest req = search_request(query, categories, indexer_ids, limit);
    req.cancel = cancel;
    return std::move(TRY(search_answer(http_.send(req))).releases);
}

// Builds one request per indexer id, each with a single indexerIds parameter and the same shared
// budget. When cancels is shorter than indexer_ids, the requests beyond it keep their default
// token. reqs follows indexer_ids in order, so the index send_all reports is the same i that done
// receives.
void ProwlarrClient::search_each(const std::string& query,
                                 const std::vector<std::int32_t>& categories,
                                 const std::vector<std::int32_t>& indexer_ids, std::int32_t limit,
                                 const std::vector<CancelToken>& cancels, const EachDone& done,
                                 std::shared_ptr<ByteBudget> budget) const {
    std::vector<HttpRequest> reqs;
    reqs.reserve(indexer_ids.size());
    for (std::size_t i = 0; i < indexer_ids.size(); ++i) {
        reqs.push_back(search_request(query, categories, {indexer_ids[i]}, limit));
        if (i < cancels.size()) reqs.back().cancel = cancels[i];
        reqs.back().budget = budget;
    }
    http_.send_all(
        reqs, [&](std::size_t i, Result<HttpResponse> r) { done(i, search_answer(std::move(r))); });
}

// An answer that is not an array fails as a decode error concerning Prowlarr. The elements are
// moved out of the local document without any check.
Result<std::vector<OJson>> ProwlarrClient::indexer_schema() const {
    auto j = TRY(json_call(get(url("/api/v1/indexer/schema"))));
    if (!j.is_array())
        return fail(concerning(
            kProwlarr, decode_error(fmt::format("{}, expected a sequence", describe_json(j)))));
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

// The answer's body is discarded; only a refused status or a transport failure is reported.
Status ProwlarrClient::update_indexer(std::int32_t id, const OJson& record) const {
    TRY(checked(with_json_body("PUT", url(index_path(id)), record)));
    return {};
}

// Built from get, so the request keeps the Accept header; only the method changes.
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
