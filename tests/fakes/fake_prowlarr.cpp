/*
 * Imitates an indexer proxy's HTTP API on loopback: builders make release, torrent and definition
 * JSON, FakeProwlarr stores indexers with their records, releases and faults, and
 * load_demo_fixture and load_bulk fill it with sample data. A request passes a pre-routing handler
 * first, which answers proxy-style redirects, checks the API key on /api/ paths and applies route
 * faults, then a route handler, then a post-routing hook that logs it. Search copies the matching
 * releases under mu_, fills in indexer fields and {base} placeholders outside it, merges the
 * faults of the indexers it asked, and pages the result. All stored state is guarded by mu_ except
 * the search counters, which are atomics.
 */
#include "fakes/fake_prowlarr.h"

#include <fmt/format.h>
#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace veltrin::fake {

namespace {

using Clock = std::chrono::steady_clock;

// One byte in, one byte out: letters and digits are lowered and every other byte becomes a space,
// so S02E05.1080p becomes "s02e05 1080p".
std::string lower_words(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : ' ';
    return out;
}

// Splits the lowered text at spaces with no empty words: Big.Show-2 gives big, show and 2, and an
// all-punctuation query gives none.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : lower_words(s) + " ") {
        if (c == ' ') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// A release without a string title matches only the empty query. Each query word must occur in the
// lowered title as a plain substring, so show also matches shows.
bool matches_query(const OJson& release, const std::vector<std::string>& q) {
    auto it = release.find("title");
    if (it == release.end() || !it->is_string()) return q.empty();
    std::string t = " " + lower_words(it->get<std::string>()) + " ";
    for (const auto& w : q)
        if (t.find(w) == std::string::npos) return false;
    return true;
}

// An empty wanted list accepts everything. A wanted id that is a multiple of 1000 stands for its
// whole thousand: 5000 accepts 5040 and 5070, while 5040 accepts only 5040. Malformed category
// entries are skipped, and a release without a categories array fails any filter.
bool matches_categories(const OJson& release, const std::vector<int>& wanted) {
    if (wanted.empty()) return true;
    auto it = release.find("categories");
    if (it == release.end() || !it->is_array()) return false;
    for (const auto& c : *it) {
        if (!c.is_object() || !c.contains("id") || !c["id"].is_number_integer()) continue;
        int id = c["id"].get<int>();
        for (int w : wanted)
            if (id == w || (w % 1000 == 0 && id / 1000 == w / 1000)) return true;
    }
    return false;
}

void replace_base(OJson& j, const std::string& base) {
    if (j.is_string()) {
        auto s = j.get<std::string>();
        for (auto p = s.find("{base}"); p != std::string::npos;
             p = s.find("{base}", p + base.size()))
            s.replace(p, 6, base);
        j = s;
    } else if (j.is_structured()) {
        for (auto& v : j) replace_base(v, base);
    }
}

// Names the category ids the fixtures use; any other id is reported as Other.
std::string category_name(int id) {
    switch (id) {
        case 2000:
            return "Movies";
        case 2040:
            return "Movies/HD";
        case 2045:
            return "Movies/UHD";
        case 2030:
            return "Movies/SD";
        case 5000:
            return "TV";
        case 5030:
            return "TV/SD";
        case 5040:
            return "TV/HD";
        case 5045:
            return "TV/UHD";
        case 5070:
            return "TV/Anime";
        case 3000:
            return "Audio";
        default:
            return "Other";
    }
}

// Id, name, enable, protocol and privacy come from ix; everything else, capabilities included, is
// the same fixed set for every indexer.
OJson record_for(const Indexer& ix) {
    OJson caps = OJson::object();
    caps["supportsRawSearch"] = true;
    caps["searchParams"] = {"q"};
    caps["tvSearchParams"] = {"q", "season", "ep"};
    caps["movieSearchParams"] = {"q", "imdbId"};
    caps["categories"] =
        OJson::array({{{"id", 2000}, {"name", "Movies"}}, {{"id", 5000}, {"name", "TV"}}});
    OJson r = OJson::object();
    r["id"] = ix.id;
    r["name"] = ix.name;
    r["enable"] = ix.enable;
    r["redirect"] = false;
    r["protocol"] = ix.protocol;
    r["privacy"] = ix.privacy;
    r["priority"] = 25;
    r["appProfileId"] = 1;
    r["definitionName"] = ix.name;
    r["capabilities"] = caps;
    r["fields"] = OJson::array({{{"name", "baseUrl"}, {"value", "https://example.invalid/"}}});
    r["tags"] = OJson::array();
    return r;
}

void answer_json(httplib::Response& res, int status, const OJson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

}  // namespace

// ---- builders ----

std::string make_torrent_file(const std::string& name) {
    // A minimal bencoded torrent: one file of 16384 bytes in one piece whose 20-byte pieces field
    // is twenty copies of one byte, and an announce URL on loopback port 1. Each string is its
    // length, a colon and its bytes, so name abc gives 4:name3:abc, and keys appear in the sorted
    // order bencoding requires.
    const std::string pieces(20, '\x11');
    std::string info =
        fmt::format("d6:lengthi16384e4:name{}:{}12:piece lengthi16384e6:pieces20:{}e", name.size(),
                    name, pieces);
    const std::string announce = "http://127.0.0.1:1/announce.php";
    return fmt::format("d8:announce{}:{}4:info{}e", announce.size(), announce, info);
}

OJson make_release(const std::string& title, std::int64_t size, std::optional<std::int32_t> seeders,
                   const std::string& hash, std::vector<std::int32_t> categories) {
    // The release carries {base} placeholders in guid, downloadUrl and infoUrl that served()
    // replaces with the server's URL. The slug is the lowered title with separators turned into
    // dashes, so Big.Show.S01 gives big-show-s01.
    OJson r = OJson::object();
    std::string slug = lower_words(title);
    std::replace(slug.begin(), slug.end(), ' ', '-');
    // The guid ends in the hash when there is one, else in the slug, so two hashless releases with
    // one title share a guid.
    r["guid"] = "{base}/release/" + (hash.empty() ? slug : hash);
    r["age"] = 3;
    r["ageHours"] = 75.2;
    r["size"] = size;
    r["grabs"] = 120;
    r["indexerId"] = 0;
    r["indexer"] = "";
    r["title"] = title;
    r["sortTitle"] = lower_words(title);
    r["imdbId"] = 0;
    r["tmdbId"] = 0;
    r["tvdbId"] = 0;
    r["publishDate"] = "2026-12-13T08:15:00Z";
    r["downloadUrl"] = "{base}/download/torrent/" + slug;
    r["infoUrl"] = "{base}/details/" + slug;
    // An empty hash leaves out infoHash and magnetUrl, so the release is reachable only through
    // its download URL.
    if (!hash.empty()) {
        r["infoHash"] = hash;
        r["magnetUrl"] = "magnet:?xt=urn:btih:" + hash + "&dn=" + slug;
    }
    // No seeder count leaves out both seeders and leechers; otherwise leechers is a quarter of
    // seeders rounded down, so 412 gives 103.
    if (seeders) {
        r["seeders"] = *seeders;
        r["leechers"] = *seeders / 4;
    }
    r["protocol"] = "torrent";
    r["fileName"] = title + ".torrent";
    OJson cats = OJson::array();
    for (int c : categories)
        cats.push_back({{"id", c}, {"name", category_name(c)}, {"subCategories", OJson::array()}});
    r["categories"] = cats;
    return r;
}

OJson make_definition(const std::string& name, const std::string& privacy,
                      const std::string& protocol, const std::string& description,
                      const std::string& language) {
    // A schema entry is disabled, with its name repeated as definitionName and as the
    // definitionFile field, and a placeholder base URL field.
    OJson d = OJson::object();
    d["enable"] = false;
    d["redirect"] = false;
    d["supportsRss"] = true;
    d["supportsSearch"] = true;
    d["appProfileId"] = 0;
    d["priority"] = 25;
    d["name"] = name;
    d["definitionName"] = name;
    d["description"] = description;
    d["language"] = language;
    d["privacy"] = privacy;
    d["protocol"] = protocol;
    d["implementation"] = "Cardigann";
    d["configContract"] = "CardigannSettings";
    d["fields"] = OJson::array(
        {{{"order", 0}, {"name", "definitionFile"}, {"value", name}, {"hidden", "hidden"}},
         {{"order", 1}, {"name", "baseUrl"}, {"value", "https://example.invalid/"}}});
    d["tags"] = OJson::array();
    return d;
}

// ---- server ----

FakeProwlarr::FakeProwlarr(std::string api_key, int port, std::string host)
    // Enough workers for every indexer of a large fan-out at once.
    : api_key_(std::move(api_key)), server_({std::move(host), port, 192, 1024}) {
    // Routes go in before the server starts taking requests.
    install_routes();
    server_.start();
    // The default redirect base names this same server as localhost, a different host name from
    // the one the server was given unless that was localhost too; it is filled in after start from
    // the port the server reports.
    redirect_base_ = fmt::format("http://localhost:{}", server_.port());
}

FakeProwlarr::~FakeProwlarr() {
    stop();
}

void FakeProwlarr::stop() {
    server_.stop();
}

std::string FakeProwlarr::url() const {
    return server_.url();
}

std::int32_t FakeProwlarr::add_indexer(Indexer ix) {
    std::lock_guard lk(mu_);
    // An id of 0 asks for the next automatic one; next_id_ always moves past the largest id
    // stored, so adding id 10 while next_id_ is 3 makes later automatic ids start at 11. A
    // repeated explicit id is stored as a further indexer.
    if (ix.id == 0) ix.id = next_id_;
    next_id_ = std::max(next_id_, ix.id + 1);
    // The record is built once here; later changes to releases or faults leave it as it is, and
    // only a PUT replaces it.
    OJson rec = record_for(ix);
    auto id = ix.id;
    indexers_.push_back({std::move(ix), std::move(rec)});
    return id;
}

void FakeProwlarr::set_releases(std::int32_t id, std::vector<OJson> releases) {
    std::lock_guard lk(mu_);
    // An unknown id changes nothing.
    for (auto& s : indexers_)
        if (s.ix.id == id) s.ix.releases = std::move(releases);
}

void FakeProwlarr::set_fault(std::int32_t id, Fault f) {
    std::lock_guard lk(mu_);
    // A per-indexer fault is merged into the answer of every search that asks this indexer.
    for (auto& s : indexers_)
        if (s.ix.id == id) s.ix.fault = std::move(f);
}

void FakeProwlarr::set_route_fault(const std::string& path, Fault f) {
    std::lock_guard lk(mu_);
    // Keyed by the exact path without its query; the pre-routing handler applies it to any method,
    // and on /api/ paths only once the key check has passed.
    route_faults_[path] = std::move(f);
}

void FakeProwlarr::set_definitions(std::vector<OJson> defs) {
    std::lock_guard lk(mu_);
    definitions_ = std::move(defs);
}

void FakeProwlarr::refuse_definition(const std::string& name, int status, std::string body) {
    std::lock_guard lk(mu_);
    // A POST creating an indexer with this name gets this status and body instead of being stored.
    refusals_[name] = {status, std::move(body)};
}

void FakeProwlarr::set_redirect_base(std::string base) {
    std::lock_guard lk(mu_);
    // Changes where /away/ and /download/elsewhere send clients from the next request on.
    redirect_base_ = std::move(base);
}

void FakeProwlarr::set_version(std::string v) {
    std::lock_guard lk(mu_);
    version_ = std::move(v);
}

std::optional<OJson> FakeProwlarr::indexer_record(std::int32_t id) const {
    std::lock_guard lk(mu_);
    for (const auto& s : indexers_)
        if (s.ix.id == id) return s.record;
    return std::nullopt;
}

std::size_t FakeProwlarr::indexer_count() const {
    std::lock_guard lk(mu_);
    return indexers_.size();
}

std::vector<RecordedRequest> FakeProwlarr::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeProwlarr::clear_requests() {
    std::lock_guard lk(mu_);
    // Also resets the highest count of concurrent searches seen, so a test can measure the next
    // burst on its own; searches still running stay counted.
    requests_.clear();
    max_in_flight_ = 0;
}

OJson FakeProwlarr::served(OJson release, const std::string& indexer, std::int32_t indexer_id,
                           const std::string& base) {
    // The release arrives by value, so the stored copy keeps its placeholders; base is the
    // server's URL at serve time.
    release["indexer"] = indexer;
    release["indexerId"] = indexer_id;
    replace_base(release, base);
    return release;
}

void FakeProwlarr::install_routes() {
    static const std::string kMalformed = R"([{"title": "Broken.Release.1080p", "size": 12,)";
    // Both texts are built once and passed to apply with every fault: kMalformed is a JSON array
    // cut off mid-object, kHugeItem one complete release.
    static const std::string kHugeItem =
        make_release("Huge.Answer.2024.1080p.WEB-DL-FAKE", 1, 1, "", {2000}).dump();
    auto& s = server_.http();

    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A proxy in front: /moved/... is the same server without the prefix (same host);
        // /away/... is another server (redirect_base). Any method, answered 308 / 307.
        for (auto [prefix, status] : {std::pair<std::string_view, int>{"/moved/", 308},
                                      std::pair<std::string_view, int>{"/away/", 307}}) {
            if (!req.target.starts_with(prefix)) continue;
            // rest keeps the prefix's trailing slash: target /moved/api/v1/indexer?x=1 redirects
            // to /api/v1/indexer?x=1. The target is used, so the query string survives, and
            // redirects come before the key check, so they need no key.
            std::string rest = req.target.substr(prefix.size() - 1);
            std::lock_guard lk(mu_);
            res.status = status;
            res.set_header("Location", status == 308 ? rest : redirect_base_ + rest);
            return httplib::Server::HandlerResponse::Handled;
        }
        // The route fault is copied out under the lock so apply, which may wait, runs without mu_
        // held.
        Fault fault;
        bool has_fault = false;
        {
            std::lock_guard lk(mu_);
            if (auto it = route_faults_.find(req.path); it != route_faults_.end()) {
                fault = it->second;
                has_fault = true;
            }
        }
        if (!req.path.starts_with("/api/")) {
            // Download links need no key; a fault set for one applies all the same.
            if (has_fault && server_.apply(fault, res, kMalformed, kHugeItem))
                return httplib::Server::HandlerResponse::Handled;
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // The X-Api-Key header wins over the apikey query parameter; a key that differs gets 401
        // with an empty body before any route fault or handler runs.
        std::string key = req.has_header("X-Api-Key") ? req.get_header_value("X-Api-Key")
                                                      : req.get_param_value("apikey");
        if (key != api_key_) {
            res.status = 401;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (has_fault) {
            if (server_.apply(fault, res, kMalformed, kHugeItem))
                return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled passes the request on to the route handlers below.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Recorded when the answer is written, once the body has been read.
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // Each entry keeps method, path, full target, X-Api-Key header and body.
        std::lock_guard lk(mu_);
        requests_.push_back(
            {req.method, req.path, req.target, req.get_header_value("X-Api-Key"), req.body});
    });

    s.Get("/api/v1/system/status", [this](const httplib::Request&, httplib::Response& res) {
        // Only the version comes from set_version; every other field is fixed.
        std::lock_guard lk(mu_);
        OJson j = {{"appName", "Prowlarr"},
                   {"instanceName", "Prowlarr"},
                   {"version", version_},
                   {"buildTime", "2026-10-01T12:00:00Z"},
                   {"isDebug", false},
                   {"isProduction", true},
                   {"isAdmin", false},
                   {"isUserInteractive", false},
                   {"startupPath", "/app/prowlarr/bin"},
                   {"appData", "/config"},
                   {"osName", "debian"},
                   {"isDocker", false},
                   {"isLinux", true},
                   {"branch", "master"},
                   {"authentication", "forms"},
                   {"urlBase", ""},
                   {"runtimeVersion", "6.0.35"}};
        answer_json(res, 200, j);
    });

    s.Get("/api/v1/indexer/schema", [this](const httplib::Request&, httplib::Response& res) {
        // Answers the definitions exactly as set_definitions stored them.
        std::lock_guard lk(mu_);
        answer_json(res, 200, OJson(definitions_));
    });

    s.Get("/api/v1/indexer", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lk(mu_);
        OJson list = OJson::array();
        for (const auto& st : indexers_) list.push_back(st.record);
        answer_json(res, 200, list);
    });

    s.Get(R"(/api/v1/indexer/(-?\d+))",
          [this](const httplib::Request& req, httplib::Response& res) {
              // The route pattern admits a minus sign, so negative ids are looked up like any
              // other.
              int id = std::stoi(req.matches[1]);
              std::lock_guard lk(mu_);
              for (const auto& st : indexers_)
                  if (st.ix.id == id) return answer_json(res, 200, st.record);
              answer_json(res, 404,
                          {{"message", "NotFound"},
                           {"description", fmt::format("Indexer {} not found", id)}});
          });

    s.Put(R"(/api/v1/indexer/(-?\d+))",
          [this](const httplib::Request& req, httplib::Response& res) {
              int id = std::stoi(req.matches[1]);
              OJson body = OJson::parse(req.body, nullptr, false);
              if (body.is_discarded() || !body.is_object())
                  return answer_json(res, 400,
                                     {{"message", "The request body is not an indexer resource"}});
              std::lock_guard lk(mu_);
              for (auto& st : indexers_) {
                  if (st.ix.id != id) continue;
                  // The stored record becomes the request body with id forced to the path's id, so
                  // fields the body leaves out are gone from the record. enable and name are
                  // copied into the indexer too, because search reads those and not the record.
                  body["id"] = id;
                  if (body.contains("enable") && body["enable"].is_boolean())
                      st.ix.enable = body["enable"].get<bool>();
                  if (body.contains("name") && body["name"].is_string())
                      st.ix.name = body["name"].get<std::string>();
                  st.record = body;
                  // 202 answers an accepted update, carrying the new record.
                  return answer_json(res, 202, st.record);
              }
              answer_json(res, 404, {{"message", "NotFound"}});
          });

    s.Delete(R"(/api/v1/indexer/(-?\d+))",
             [this](const httplib::Request& req, httplib::Response& res) {
                 int id = std::stoi(req.matches[1]);
                 std::lock_guard lk(mu_);
                 auto it = std::find_if(indexers_.begin(), indexers_.end(),
                                        [id](const Stored& st) { return st.ix.id == id; });
                 if (it == indexers_.end()) return answer_json(res, 404, {{"message", "NotFound"}});
                 // Removing the indexer also takes its releases and fault out of later searches;
                 // an unknown id gets 404.
                 indexers_.erase(it);
                 res.status = 200;
             });

    s.Post("/api/v1/indexer", [this](const httplib::Request& req, httplib::Response& res) {
        OJson def = OJson::parse(req.body, nullptr, false);
        // Only a string name is required; anything less gets a 400 validation array.
        if (def.is_discarded() || !def.is_object() || !def.contains("name") ||
            !def["name"].is_string())
            return answer_json(res, 400,
                               OJson::array({{{"propertyName", "Name"},
                                              {"errorMessage", "'Name' must not be empty."},
                                              {"severity", "error"}}}));
        std::string name = def["name"].get<std::string>();
        std::lock_guard lk(mu_);
        // Refusals are checked before anything is stored, so a refused name takes no id.
        if (auto it = refusals_.find(name); it != refusals_.end()) {
            res.status = it->second.first;
            res.set_content(it->second.second, "application/json; charset=utf-8");
            return;
        }
        Indexer ix;
        // New indexers take the next automatic id and keep the posted body as their record; enable
        // defaults to false, protocol to torrent and privacy to public, capabilities are added
        // only when the body has none, and there are no releases until set_releases.
        ix.id = next_id_++;
        ix.name = name;
        ix.enable = def.value("enable", false);
        ix.protocol = def.value("protocol", std::string("torrent"));
        ix.privacy = def.value("privacy", std::string("public"));
        OJson rec = def;
        rec["id"] = ix.id;
        if (!rec.contains("capabilities")) rec["capabilities"] = record_for(ix)["capabilities"];
        indexers_.push_back({std::move(ix), rec});
        answer_json(res, 201, rec);
    });

    s.Get("/api/v1/search", [this](const httplib::Request& req, httplib::Response& res) {
        struct InFlight {
            std::atomic<int>& now;
            // Counts this search as in flight and lifts max to the new count; a failed
            // compare-exchange reloads m, so with max at 3 and now at 4 max becomes 4 unless
            // another search already set it higher.
            InFlight(std::atomic<int>& n, std::atomic<int>& max) : now(n) {
                int v = ++now;
                for (int m = max.load(); v > m && !max.compare_exchange_weak(m, v);) {
                }
            }
            ~InFlight() { --now; }
        };
        // A slow answer's provider keeps it counted until its last byte.
        auto in_flight = std::make_shared<InFlight>(in_flight_, max_in_flight_);
        // type defaults to search; only search, tvsearch and movie pass, anything else gets 400
        // before any indexer is looked at.
        std::string type = req.has_param("type") ? req.get_param_value("type") : "search";
        if (type != "search" && type != "tvsearch" && type != "movie")
            return answer_json(res, 400, {{"message", "unknown search type " + type}});
        auto q = words(req.get_param_value("query"));
        // Each repeated categories or indexerIds parameter adds one number; a value stoi cannot
        // read gives 400.
        std::vector<int> cats, ids;
        try {
            for (auto [it, end] = req.params.equal_range("categories"); it != end; ++it)
                cats.push_back(std::stoi(it->second));
            for (auto [it, end] = req.params.equal_range("indexerIds"); it != end; ++it)
                ids.push_back(std::stoi(it->second));
        } catch (const std::exception&) {
            return answer_json(res, 400, {{"message", "invalid number"}});
        }
        // strtoul reads a non-number as 0, so limit=x yields an empty page and offset=x starts at
        // the first hit.
        std::size_t limit = 100, offset = 0;
        if (req.has_param("limit"))
            limit = std::strtoul(req.get_param_value("limit").c_str(), nullptr, 10);
        if (req.has_param("offset"))
            offset = std::strtoul(req.get_param_value("offset").c_str(), nullptr, 10);

        // What a search serves is copied under the lock and dressed outside it: a hundred searches
        // at once do not queue behind each other's work.
        struct Hit {
            OJson release;
            const std::string* indexer;
            std::int32_t indexer_id;
        };
        std::vector<Hit> hits;
        std::vector<std::string> names;
        Fault fault;
        {
            std::lock_guard lk(mu_);
            // Room for every indexer is reserved so emplace_back never reallocates, which keeps
            // the name pointers stored in hits valid.
            names.reserve(indexers_.size());
            for (const auto& st : indexers_) {
                // Without indexerIds a search asks every enabled indexer; with them, exactly the
                // listed ones, enabled or not.
                bool asked = ids.empty() ? st.ix.enable
                                         : std::find(ids.begin(), ids.end(), st.ix.id) != ids.end();
                if (!asked) continue;
                const Fault& f = st.ix.fault;
                // The asked indexers' faults merge into one: the longest delay, any drop, the
                // first non-zero status with its body, any malformed flag and the largest huge
                // size. Asked indexers with delays of 200 ms and 1 s give a 1 s delay.
                fault.delay = std::max(fault.delay, f.delay);
                fault.drop = fault.drop || f.drop;
                if (fault.status == 0 && f.status != 0) {
                    fault.status = f.status;
                    fault.body = f.body;
                }
                fault.malformed = fault.malformed || f.malformed;
                fault.huge_bytes = std::max(fault.huge_bytes, f.huge_bytes);
                const std::string& name = names.emplace_back(st.ix.name);
                // match_any_query skips the query test but not the category test.
                for (const auto& r : st.ix.releases)
                    if ((st.ix.match_any_query || matches_query(r, q)) &&
                        matches_categories(r, cats))
                        hits.push_back({r, &name, st.ix.id});
            }
        }
        // Releases get their indexer's name and id and the server URL outside the lock.
        const std::string base = url();
        OJson out = OJson::array();
        for (auto& h : hits)
            out.push_back(served(std::move(h.release), *h.indexer, h.indexer_id, base));
        // A fault that is only a delay never goes to apply: the answer is streamed below so the
        // wait stays visible to the client.
        const bool only_delay = fault.delay.count() > 0 && !fault.drop && fault.status == 0 &&
                                !fault.malformed && fault.huge_bytes == 0;
        // Any other fault goes to apply first; when apply decides the answer, paging is skipped.
        if (!only_delay && server_.apply(fault, res, kMalformed, kHugeItem)) return;
        OJson page = OJson::array();
        // offset and limit cut the hits in indexer order: offset 2 and limit 3 over 10 hits give
        // hits 2 to 4, counting from 0, and an offset past the end gives an empty array.
        for (std::size_t i = offset; i < out.size() && page.size() < limit; ++i)
            page.push_back(out[i]);
        if (!only_delay) return answer_json(res, 200, page);
        // A slow indexer: the answer's leading white space goes out while it waits, so a client
        // that gives up is noticed (the write fails) and the search stops counting as open.
        ++open_searches_;
        auto body = std::make_shared<std::string>(page.dump());
        // The deadline is fixed once, so the spaces written do not push the answer later.
        auto until = std::chrono::steady_clock::now() + fault.delay;
        res.status = 200;
        // With the charset (as Prowlarr sends it) the library leaves the answer uncompressed, so
        // each space goes out at once instead of waiting in a compressor.
        res.set_chunked_content_provider(
            "application/json; charset=utf-8",
            [this, body, until, in_flight](size_t, httplib::DataSink& sink) {
                if (auto left = until - std::chrono::steady_clock::now(); left.count() > 0) {
                    // A space every 50 ms, and the answer at its time rather than at the next
                    // space after it: the delay is the indexer's, with no drift of its own.
                    auto step = std::min<std::chrono::milliseconds>(
                        std::chrono::ceil<std::chrono::milliseconds>(left),
                        std::chrono::milliseconds(50));
                    // A stopping server aborts the stream. With 120 ms left the steps are 50, 50
                    // and 20 ms, and the body follows the last step with no space after it.
                    if (!server_.sleep_unless_stopping(step)) return false;
                    // Leading spaces keep the body valid JSON; a false from the write, when the
                    // client has gone, ends the provider.
                    if (std::chrono::steady_clock::now() < until) return sink.write(" ", 1);
                }
                sink.write(body->data(), body->size());
                sink.done();
                return true;
            },
            [this](bool) { --open_searches_; });
    });

    s.Get("/fake/state", [this](const httplib::Request&, httplib::Response& res) {
        // Reports how many delayed searches are still open, read without mu_.
        answer_json(res, 200, {{"openSearches", open_searches_.load()}});
    });

    s.Get(R"(/download/torrent/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        // Any name gets a freshly built torrent carrying that name, sent as an attachment called
        // name.torrent.
        std::string name = req.matches[1];
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".torrent\"");
        res.set_content(make_torrent_file(name), "application/x-bittorrent");
    });
    s.Get(R"(/download/magnet/([0-9A-Za-z]+))",
          [](const httplib::Request& req, httplib::Response& res) {
              // Redirects 301 to a magnet URI built from the path's letters and digits, with a
              // fixed display name.
              res.status = 301;
              res.set_header("Location",
                             "magnet:?xt=urn:btih:" + std::string(req.matches[1]) + "&dn=fake");
          });
    s.Get(R"(/download/magnet-body/([0-9A-Za-z]+))",
          [](const httplib::Request& req, httplib::Response& res) {
              // The same magnet URI as the body of a 200 answer, padded with leading spaces and a
              // trailing newline.
              res.set_content("  magnet:?xt=urn:btih:" + std::string(req.matches[1]) + "&dn=fake\n",
                              "text/plain");
          });
    s.Get(R"(/download/elsewhere/([^/]+))",
          [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lk(mu_);
              // Redirects 302 to the torrent route under redirect_base_, another host name for
              // this server unless set_redirect_base changed it.
              res.status = 302;
              res.set_header("Location",
                             redirect_base_ + "/download/torrent/" + std::string(req.matches[1]));
          });
    s.Get("/download/junk", [](const httplib::Request&, httplib::Response& res) {
        // A 200 HTML page where a torrent was expected.
        res.set_content("<html><body>Just a moment...</body></html>", "text/html");
    });
}

// ---- fixture data ----

namespace {

constexpr std::int64_t GB = 1'000'000'000;
constexpr std::int64_t MB = 1'000'000;

struct Row {
    const char* title;
    std::int64_t size;
    std::optional<std::int32_t> seeders;
    const char* hash;
    std::vector<std::int32_t> cats;
};

Indexer named(std::string name, bool enable = true) {
    // Indexers made here carry id 0, so add_indexer numbers them in the order they are added.
    Indexer ix;
    ix.name = std::move(name);
    ix.enable = enable;
    return ix;
}

std::vector<OJson> rows(const std::vector<Row>& list) {
    std::vector<OJson> out;
    for (const auto& r : list)
        out.push_back(make_release(r.title, r.size, r.seeders, r.hash, r.cats));
    return out;
}

}  // namespace

// Adds five indexers with overlapping releases, then the schema definitions, then two definition
// names whose creation is refused.
void load_demo_fixture(FakeProwlarr& p) {
    // The hashes are made up; a few repeat across indexers (in other letter cases) as duplicates.
    const char* h_dune = "6a1f3c9e2b7d4058a9e1c3b5d7f90213a4c6e8f0";
    const char* h_harbor = "b2c4d6e8f0a1b3c5d7e9f1a2b4c6d8e0f1a3b5c7";
    const char* h_lantern = "c3d5e7f9a1b2c4d6e8f0a2b4c6d8e0f2a4b6c8d0";
    Indexer a = named("TorrentsCSV");
    a.releases = rows({
        {"Dune.Messiah.2026.2160p.UHD.BluRay.REMUX.DV.HDR.HEVC.TrueHD.Atmos.7.1-FRAMESTOR",
         78 * GB,
         412,
         h_dune,
         {2000, 2045}},
        {"Dune.Messiah.2026.1080p.WEB-DL.DDP5.1.Atmos.H.264-FLUX",
         9 * GB,
         1310,
         "d4e6f8a0b1c3d5e7f9a1b3c5d7e9f0a2b4c6d8e1",
         {2000, 2040}},
        {"Dune.Messiah.2026.720p.WEBRip.x264.AAC-YTS",
         1'400 * MB,
         2250,
         "e5f7a9b1c2d4e6f8a0b2c4d6e8f0a1b3c5d7e9f2",
         {2000, 2040}},
        {"Dune.Messiah.2026.HDCAM.x264-NOGRP",
         1'100 * MB,
         96,
         "f6a8b0c2d3e5f7a9b1c3d5e7f9a0b2c4d6e8f0a3",
         {2000}},
        {"The.Harbor.Lights.S02E05.1080p.WEB-DL.DDP5.1.H.264-NTb",
         3'200 * MB,
         388,
         h_harbor,
         {5000, 5040}},
        {"The.Harbor.Lights.S02E05.720p.HDTV.x264-SYNCOPY",
         900 * MB,
         142,
         "a7b9c1d3e4f6a8b0c2d4e6f8a0b1c3d5e7f9a1b4",
         {5000, 5040}},
        {"The.Harbor.Lights.S02.1080p.BluRay.x265.10bit-GalaxyTV",
         14 * GB,
         205,
         "b8c0d2e4f5a7b9c1d3e5f7a9b0c2d4e6f8a0b2c5",
         {5000, 5040}},
        {"Lantern.Road.2025.1080p.BluRay.x264.DTS-HD.MA.5.1-SPARKS",
         12 * GB,
         57,
         h_lantern,
         {2000, 2040}},
    });
    Indexer b = named("Uindex");
    b.releases = rows({
        // the same Dune remux with more seeders and an upper-case hash: it wins the fold
        {"Dune.Messiah.2026.2160p.UHD.BluRay.REMUX.DV.HDR.HEVC.TrueHD.Atmos.7.1-FRAMESTOR",
         78 * GB,
         655,
         "6A1F3C9E2B7D4058A9E1C3B5D7F90213A4C6E8F0",
         {2000, 2045}},
        {"Dune Messiah 2026 1080p BluRay x265 HDR10 DDP5.1-RARBG",
         6'500 * MB,
         840,
         "",
         {2000, 2040}},
        {"The.Harbor.Lights.S02E05.1080p.WEB-DL.DDP5.1.H.264-NTb",
         3'200 * MB,
         120,
         "B2C4D6E8F0A1B3C5D7E9F1A2B4C6D8E0F1A3B5C7",
         {5000, 5040}},
        {"The.Harbor.Lights.S02E04.REPACK.1080p.WEB-DL.DDP5.1.H.264-NTb",
         3'100 * MB,
         301,
         "c9d1e3f5a6b8c0d2e4f6a8b0c1d3e5f7a9b1c3d6",
         {5000, 5040}},
        {"Northwind.S01E01.2160p.WEB-DL.DV.HDR.DDP5.1.Atmos.H.265-FLUX",
         7'800 * MB,
         175,
         "d0e2f4a6b7c9d1e3f5a7b9c0d2e4f6a8b0c2d4e7",
         {5000, 5045}},
        {"Northwind.S01E02.1080p.AMZN.WEBRip.DDP5.1.x264-CMRG",
         2'600 * MB,
         88,
         "e1f3a5b7c8d0e2f4a6b8c0d1e3f5a7b9c1d3e5f8",
         {5000, 5040}},
        {"Quiet.Orchard.2024.DVDRip.XviD.MP3-NOGRP",
         700 * MB,
         12,
         "f2a4b6c8d9e1f3a5b7c9d0e2f4a6b8c0d2e4f6a9",
         {2000, 2030}},
    });
    Indexer c = named("TorrentDownloads");
    c.releases = rows({
        {"Dune Messiah 2026 1080p WEB-DL DDP5 1 Atmos H 264-FLUX", 9 * GB, 402, "", {2000}},
        {"Lantern.Road.2025.1080p.BluRay.x264.DTS-HD.MA.5.1-SPARKS",
         12 * GB,
         64,
         "C3D5E7F9A1B2C4D6E8F0A2B4C6D8E0F2A4B6C8D0",
         {2000, 2040}},
        {"Lantern.Road.2025.TS.x264-NOGRP",
         1'300 * MB,
         30,
         "a3b5c7d9e0f2a4b6c8d0e1f3a5b7c9d1e3f5a7b0",
         {2000}},
        {"The.Harbor.Lights.S01.COMPLETE.720p.WEB-DL.x264-GROUP",
         18 * GB,
         44,
         "b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c1",
         {5000, 5040}},
        {"Tiny.Clip.2023.1080p.WEB-DL.x264-SMALL",
         45 * MB,
         5,
         "c5d7e9f1a2b4c6d8e0f2a3b5c7d9e1f3a5b7c9d2",
         {2000}},
        {"Ember.Falls.2022.PROPER.720p.BluRay.x264-DON",
         4'400 * MB,
         23,
         "d6e8f0a2b3c5d7e9f1a3b4c6d8e0f2a4b6c8d0e3",
         {2000, 2040}},
    });
    // Added disabled: only a search that lists its id in indexerIds returns its one release.
    Indexer d = named("MagnetDownload", false);
    d.releases = rows({{"Dune.Messiah.2026.1080p.WEBRip.x265-DISABLED",
                        2 * GB,
                        999,
                        "e7f9a1b3c4d6e8f0a2b4c5d7e9f1a3b5c7d9e1f4",
                        {2000}}});
    Indexer e = named("SubsPlease");
    e.releases = rows({
        {"[SubsPlease] Kaiju Harbor - 07 (1080p) [A1B2C3D4].mkv",
         1'400 * MB,
         910,
         "f8a0b2c4d5e7f9a1b3c5d6e8f0a2b4c6d8e0f2a5",
         {5000, 5070}},
        {"[SubsPlease] Kaiju Harbor - 07 (720p) [E5F6A7B8].mkv",
         700 * MB,
         402,
         "a9b1c3d5e6f8a0b2c4d6e7f9a1b3c5d7e9f1a3b6",
         {5000, 5070}},
    });
    // Added in this order, so their automatic ids follow it.
    for (auto* ix : {&a, &b, &c, &d, &e}) p.add_indexer(std::move(*ix));

    std::vector<OJson> defs;
    struct D {
        const char* name;
        const char* privacy;
        const char* protocol;
        const char* description;
        const char* language;
    };
    // The schema list mixes public, private and semi-private torrent indexers with two usenet
    // ones, names and languages with non-ASCII letters, and one long description.
    const D list[] = {
        {"TorrentDownloads", "public", "torrent",
         "Torrent Downloads (TD) is a Public torrent site for all kinds of content", "en-US"},
        {"Torrent[CORE]", "public", "torrent",
         "Torrent[CORE] is a Public torrent meta-search engine", "en-US"},
        {"TorrentsCSV", "public", "torrent",
         "Torrents.csv is a self-hostable open source torrent search engine and database", "en-US"},
        {"Uindex", "public", "torrent", "Uindex is a Public torrent index", "en-US"},
        {"MagnetDownload", "public", "torrent",
         "MagnetDownload is a Public torrent site for MOVIES / TV / GENERAL", "en-US"},
        {"TorrentProject2", "public", "torrent",
         "TorrentProject2 is a Public torrent meta-search engine", "en-US"},
        {"knaben.org", "public", "torrent", "Knaben is a Public torrent meta-search engine",
         "en-US"},
        {"bitsearch.to", "public", "torrent",
         "BitSearch is a Public DHT-based torrent search engine", "en-US"},
        {"torrentgalaxy.one", "public", "torrent",
         "TorrentGalaxy is a Public torrent site for MOVIES / TV / GENERAL", "en-US"},
        {"therarbg.to", "public", "torrent",
         "TheRARBG is a Public torrent site for MOVIES / TV / GENERAL", "en-US"},
        {"SubsPlease", "public", "torrent",
         "SubsPlease is a Public torrent tracker for new anime releases", "en-US"},
        {"Anidex", "public", "torrent",
         "Anidex is a Public torrent tracker and indexer, primarily for English fansub groups of "
         "anime",
         "en-US"},
        {"nyaa.si", "public", "torrent",
         "Nyaa is a Public torrent site focused on Eastern Asian media including anime, manga, "
         "literature and music",
         "ja-JP"},
        {"1337x", "public", "torrent",
         "1337X is a Public torrent site that offers verified torrent downloads", "en-US"},
        {"EZTV", "public", "torrent", "EZTV is a Public torrent site for TV shows", "en-US"},
        {"LimeTorrents", "public", "torrent",
         "LimeTorrents is a Public general torrent index with mostly verified torrents", "en-US"},
        {"YTS", "public", "torrent",
         "YTS is a Public torrent site specialising in HD movies of small size", "en-US"},
        {"Rutor", "public", "torrent",
         "RUTOR is a Public Russian torrent tracker for MOVIES / TV / GENERAL", "ru-RU"},
        {"Ölfilm", "public", "torrent",
         "Ölfilm is a Public German torrent index for films and series with a rather long "
         "description that goes on and on",
         "de-DE"},
        {"ÉpicTorrents", "public", "torrent", "Épic is a Public French torrent index", "fr-FR"},
        {"BeyondHD", "private", "torrent",
         "BeyondHD (BHD) is a Private Torrent Tracker for HD MOVIES / TV", "en-US"},
        {"PassThePopcorn", "private", "torrent",
         "PassThePopcorn (PTP) is a Private site for MOVIES / TV", "en-US"},
        {"NZBgeek", "private", "usenet", "NZBGeek is a Usenet indexer", "en-US"},
        {"Newznab Generic", "public", "usenet", "A generic Newznab indexer", "en-US"},
        {"SemiPub", "semiPrivate", "torrent", "A semi-private tracker that needs a free account",
         "en-US"},
    };
    for (const auto& x : list)
        defs.push_back(make_definition(x.name, x.privacy, x.protocol, x.description, x.language));
    p.set_definitions(std::move(defs));

    // Builds the one-entry validation-error array that a refused creation returns, naming the host
    // that could not be reached.
    const auto cloudflare = [](const std::string& host) {
        OJson err = OJson::array(
            {{{"propertyName", ""},
              {"errorMessage", "Unable to access " + host + ", blocked by CloudFlare Protection."},
              {"severity", "error"},
              {"isWarning", false}}});
        return err.dump();
    };
    // These two definitions are refused with 400 when a client tries to add them.
    p.refuse_definition("1337x", 400, cloudflare("1337x.to"));
    p.refuse_definition("EZTV", 400, cloudflare("eztvx.to"));
}

// Adds n releases in indexers of at most 100 each, named Bulk 01, Bulk 02 and on; n = 250 gives
// three indexers with 100, 100 and 50 releases, and n <= 0 adds none.
void load_bulk(FakeProwlarr& p, int n) {
    static const char* shows[] = {"Harbor Lights", "Northwind",  "Copper Valley", "Glass Meridian",
                                  "Saltmarsh",     "Ironbridge", "Paper Moons",   "Tidewater",
                                  "Kestrel Point", "Amber Coast"};
    static const char* res[] = {"2160p", "1080p", "720p", "480p"};
    static const char* src[] = {"WEB-DL", "WEBRip", "BluRay", "HDTV", "REMUX.BluRay", "DVDRip"};
    static const char* codec[] = {"x265", "H.264", "x264", "AV1"};
    static const char* grp[] = {"NTb",      "FLUX",   "CMRG", "SYNCOPY",
                                "GalaxyTV", "SPARKS", "DON",  "KOGi"};
    int made = 0;
    for (int block = 0; made < n; ++block) {
        Indexer ix = named(fmt::format("Bulk {:02}", block + 1));
        // Every search returns these releases whatever its query, so a bulk load floods each
        // search; categories still filter.
        ix.match_any_query = true;
        for (int i = 0; i < 100 && made < n; ++i, ++made) {
            int k = made;
            // Two releases in three are episodes: k = 0 gives the movie
            // Harbor.Lights.1990.2160p.WEB-DL.x265-NTb and k = 1 the episode
            // Northwind.S02E02.1080p.WEBRip.H.264-FLUX.
            bool tv = k % 3 != 0;
            std::string title =
                tv ? fmt::format("{}.S{:02}E{:02}.{}.{}.{}-{}", shows[k % 10], 1 + k % 7,
                                 1 + k % 23, res[k % 4], src[k % 6], codec[k % 4], grp[k % 8])
                   : fmt::format("{}.{}.{}.{}.{}-{}", shows[(k / 3) % 10], 1990 + k % 36,
                                 res[(k / 2) % 4], src[(k / 5) % 6], codec[k % 4],
                                 grp[(k / 7) % 8]);
            // Spaces in show names become dots so the titles read like release names.
            std::replace(title.begin(), title.end(), ' ', '.');
            // Size cycles from 180 MB at k = 0 to 9000 MB at k = 49; seeders are k*37 mod 1500, so
            // k = 0 has 0; the hash is k + 1 as 40 hex digits, distinct within one load;
            // categories pair the HD subcategory with its parent.
            ix.releases.push_back(make_release(title, (k % 50 + 1) * 180 * MB, (k * 37) % 1500,
                                               fmt::format("{:040x}", k + 1),
                                               {tv ? 5040 : 2040, tv ? 5000 : 2000}));
        }
        p.add_indexer(std::move(ix));
    }
}

}  // namespace veltrin::fake
