/*
 * Serves a TVmaze-like show search and show lookup from an in-memory map of show JSON keyed by id,
 * plus builders for show, episode and season objects and a demo catalogue. put_show and the fault
 * setters fill the maps under mu_. Each route logs the request target and copies what it needs
 * under the lock, then applies any fault and writes the answer outside it. The builders return
 * plain OJson that a test can change before put_show. load_demo_shows places every air time
 * relative to the now it is given, so a day-based expectation holds whatever the clock says.
 */
#include "fakes/fake_tvmaze.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cctype>
#include <ctime>

#include "support/testutil.h"

namespace veltrin::fake {

namespace {

// The cast to unsigned char keeps bytes above 127 valid for tolower. Only letters that the current
// locale folds are changed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A page as long as the ones TVmaze's front servers send for an unknown address.
std::string not_found_page() {
    // Built anew for each 404. The forty filler paragraphs give it its length.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>404 Not Found "
        "- TVmaze</title></head><body><div class=\"container\"><h1>Not Found</h1><p>The page you "
        "are looking for could not be found.</p>";
    for (int i = 0; i < 40; ++i)
        page += fmt::format("<p class=\"filler\">Filler paragraph {} of the error page.</p>", i);
    return page + "</div></body></html>\n";
}

// JSON cut off after a key, so it cannot be parsed. Both routes pass it to server_.apply together
// with the fault.
const char* kMalformedShow = R"({"id": 1, "name": "Broken", "status": )";

}  // namespace

// Routes are installed before start, so no request can arrive at a server without handlers.
FakeTvmaze::FakeTvmaze(int port, std::string host) : server_({std::move(host), port, 16, 1024}) {
    install_routes();
    server_.start();
}

FakeTvmaze::~FakeTvmaze() {
    // The server is stopped before the maps and mutex its handlers use are destroyed, because
    // those members are declared after server_ and go first.
    stop();
}

void FakeTvmaze::stop() {
    server_.stop();
}

void FakeTvmaze::put_show(OJson show) {
    std::lock_guard lk(mu_);
    // The show must carry an "id". A second put with the same id replaces the first.
    auto id = show.at("id").get<std::int64_t>();
    shows_[id] = std::move(show);
}

void FakeTvmaze::remove_show(std::int64_t id) {
    std::lock_guard lk(mu_);
    shows_.erase(id);
}

void FakeTvmaze::set_show_fault(std::int64_t id, Fault f) {
    std::lock_guard lk(mu_);
    // Faults are kept apart from shows, so a fault outlives remove_show and still applies to an
    // unknown id.
    show_faults_[id] = std::move(f);
}

void FakeTvmaze::set_search_fault(Fault f) {
    std::lock_guard lk(mu_);
    search_fault_ = std::move(f);
}

std::vector<std::string> FakeTvmaze::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void FakeTvmaze::clear_requests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

void FakeTvmaze::install_routes() {
    auto& s = server_.http();
    // The target is logged and the fault copied while the lock is held, but the fault is applied
    // after the hits are built.
    s.Get("/search/shows", [this](const httplib::Request& req, httplib::Response& res) {
        Fault fault;
        OJson hits = OJson::array();
        {
            std::lock_guard lk(mu_);
            requests_.push_back(req.target);
            fault = search_fault_;
            std::string q = lower(req.get_param_value("q"));
            // Hits come in ascending id order because shows_ is a std::map. The score falls by 0.1
            // per hit and stops falling once it is no longer above 0.2.
            double score = 0.9;
            for (const auto& [id, show] : shows_) {
                // A show whose name is missing or not a string is skipped, not treated as an
                // error.
                if (q.empty() || !show.contains("name") || !show["name"].is_string() ||
                    lower(show["name"].get<std::string>()).find(q) == std::string::npos)
                    continue;
                OJson bare = show;
                bare.erase("_embedded");
                hits.push_back(OJson{{"score", score}, {"show", std::move(bare)}});
                score = score > 0.2 ? score - 0.1 : score;
            }
        }
        if (server_.apply(fault, res, kMalformedShow)) return;
        res.set_content(hits.dump(), "application/json; charset=UTF-8");
    });
    // The pattern also accepts negative ids, so a test can ask for them.
    s.Get(R"(/shows/(-?\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        Fault fault;
        std::optional<OJson> show;
        {
            std::lock_guard lk(mu_);
            requests_.push_back(req.target);
            auto id = std::stoll(std::string(req.matches[1]));
            if (auto f = show_faults_.find(id); f != show_faults_.end()) fault = f->second;
            if (auto it = shows_.find(id); it != shows_.end()) show = it->second;
        }
        // Faults are checked before existence, so a fault set for an unknown id still answers with
        // the fault rather than 404.
        if (server_.apply(fault, res, kMalformedShow)) return;
        if (!show) {
            res.status = 404;
            res.set_content(not_found_page(), "text/html; charset=UTF-8");
            return;
        }
        // Erasing a key the show does not have changes nothing, so a show stored without episodes
        // is served the same either way.
        if (req.get_param_value("embed") != "episodes") show->erase("_embedded");
        res.set_content(show->dump(), "application/json; charset=UTF-8");
    });
}

// Always UTC with a "+00:00" offset. tm_year counts from 1900 and tm_mon from 0, hence the
// adjustments. Unix 0 gives "1970-01-01T00:00:00+00:00".
std::string rfc3339(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm = test::utc_time(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

OJson make_show(const ShowSpec& spec) {
    // An absent optional becomes JSON null, not a missing key.
    auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
    OJson j = OJson::object();
    j["id"] = spec.id;
    j["url"] = fmt::format("https://www.tvmaze.com/shows/{}/x", spec.id);
    j["name"] = spec.name;
    j["type"] = "Scripted";
    j["language"] = "English";
    j["genres"] = spec.genres;
    j["status"] = spec.status;
    j["runtime"] = 60;
    j["premiered"] = opt(spec.premiered);
    j["ended"] = opt(spec.ended);
    j["schedule"] = OJson{{"time", "21:00"}, {"days", OJson::array({"Sunday"})}};
    j["rating"] = OJson{{"average", 7.9}};
    j["network"] = spec.network ? OJson{{"id", 7},
                                        {"name", *spec.network},
                                        {"country", {{"name", "Nowhere"}, {"code", "NW"}}}}
                                : OJson(nullptr);
    j["webChannel"] = spec.web_channel
                          ? OJson{{"id", 9}, {"name", *spec.web_channel}, {"country", nullptr}}
                          : OJson(nullptr);
    // thetvdb is derived from the id, so show 1001 gets 71001.
    j["externals"] =
        OJson{{"tvrage", nullptr}, {"thetvdb", spec.id + 70000}, {"imdb", opt(spec.imdb)}};
    // image is an object if either size is given, with the other size null; with neither it is
    // null.
    if (spec.image_medium || spec.image_original)
        j["image"] =
            OJson{{"medium", opt(spec.image_medium)}, {"original", opt(spec.image_original)}};
    else
        j["image"] = nullptr;
    j["summary"] = opt(spec.summary);
    j["updated"] = 1700000000;
    j["_links"] =
        OJson{{"self", {{"href", fmt::format("https://api.tvmaze.com/shows/{}", spec.id)}}}};
    return j;
}

OJson make_show(std::int64_t id, const std::string& name, const std::string& status) {
    ShowSpec spec;
    spec.id = id;
    spec.name = name;
    spec.status = status;
    return make_show(spec);
}

OJson make_episode(std::int64_t id, std::int32_t season, std::optional<std::int32_t> number,
                   std::optional<std::int64_t> aired_at, const std::string& type,
                   std::optional<std::string> name) {
    OJson e = OJson::object();
    e["id"] = id;
    e["url"] = fmt::format("https://www.tvmaze.com/episodes/{}/x", id);
    // Without a name, numbered episodes become "Chapter N" and unnumbered ones "Special".
    e["name"] = name ? OJson(*name)
                     : OJson(number ? fmt::format("Chapter {}", *number) : std::string("Special"));
    e["season"] = season;
    e["number"] = number ? OJson(*number) : OJson(nullptr);
    e["type"] = type;
    if (aired_at) {
        // The date and time are cut from the stamp: "2024-03-01T01:00:00+00:00" gives airdate
        // "2024-03-01" and airtime "01:00".
        auto stamp = rfc3339(*aired_at);
        e["airdate"] = stamp.substr(0, 10);
        e["airtime"] = stamp.substr(11, 5);
        e["airstamp"] = stamp;
    } else {
        e["airdate"] = "";
        e["airtime"] = "";
        e["airstamp"] = nullptr;
    }
    e["runtime"] = 60;
    e["rating"] = OJson{{"average", nullptr}};
    e["image"] = nullptr;
    e["summary"] = nullptr;
    return e;
}

void set_episodes(OJson& show, std::vector<OJson> episodes) {
    OJson list = OJson::array();
    for (auto& e : episodes) list.push_back(std::move(e));
    // Replaces any existing `_embedded` wholesale, so calling it again drops the earlier episodes.
    show["_embedded"] = OJson{{"episodes", std::move(list)}};
}

std::vector<OJson> make_season(std::int64_t first_id, std::int32_t season, int count,
                               std::int64_t first_air) {
    std::vector<OJson> out;
    for (int i = 0; i < count; ++i)
        out.push_back(make_episode(first_id + i, season, i + 1, first_air + i * 7 * 86400));
    return out;
}

void load_demo_shows(FakeTvmaze& tvmaze, std::int64_t now) {
    const std::int64_t day = 86400;
    {
        ShowSpec spec;
        spec.id = 1001;
        spec.name = "Harbor Lights";
        spec.image_medium = "https://static.tvmaze.com/uploads/images/medium_portrait/1/1001.jpg";
        spec.image_original =
            "https://static.tvmaze.com/uploads/images/original_untouched/1/1001.jpg";
        spec.imdb = "tt0100001";
        spec.genres = {"Drama", "Mystery"};
        OJson show = make_show(spec);
        // Season 2 starts 24 days ago, so episodes air at -24, -17, -10 and -3 days, then +4 and
        // later.
        auto eps = make_season(100101, 1, 6, now - 300 * day);
        // Season 2: four aired weekly (the last 3 days ago), four to come.
        auto s2 = make_season(100201, 2, 8, now - 24 * day);
        eps.insert(eps.end(), s2.begin(), s2.end());
        eps.push_back(make_episode(100901, 2, std::nullopt, now - 10 * day, "significant_special",
                                   "Behind the Lights"));
        eps.push_back(make_episode(100902, 2, 9, now - 9 * day, "insignificant_special"));
        set_episodes(show, std::move(eps));
        tvmaze.put_show(std::move(show));
    }
    {
        ShowSpec spec;
        spec.id = 1002;
        spec.name = "Quill's Harbor";
        // network is cleared on purpose, because ShowSpec sets it by default.
        spec.network = std::nullopt;
        spec.web_channel = "StreamCo";
        spec.image_original =
            "https://static.tvmaze.com/uploads/images/original_untouched/1/1002.jpg";
        spec.genres = {"Comedy"};
        OJson show = make_show(spec);
        // Starting 30 days ago, episodes air at -30, -23, -16, -9 and -2 days, so five have aired
        // and three are still to come.
        set_episodes(show, make_season(100301, 1, 8, now - 30 * day));
        tvmaze.put_show(std::move(show));
    }
    {
        ShowSpec spec;
        spec.id = 1003;
        spec.name = "Station 19 Rescue";
        spec.status = "Ended";
        spec.premiered = "2015-03-01";
        spec.ended = "2017-06-01";
        spec.imdb = "tt0100003";
        spec.image_medium = "https://static.tvmaze.com/uploads/images/medium_portrait/1/1003.jpg";
        OJson show = make_show(spec);
        auto eps = make_season(100401, 1, 5, now - 3000 * day);
        auto s2 = make_season(100501, 2, 5, now - 2600 * day);
        eps.insert(eps.end(), s2.begin(), s2.end());
        // Episode 6 has no air time at all.
        eps.push_back(make_episode(100506, 2, 6, std::nullopt));
        set_episodes(show, std::move(eps));
        tvmaze.put_show(std::move(show));
    }
    {
        ShowSpec spec;
        spec.id = 1004;
        spec.name = "Dr. Quill's Sons (2019)";
        spec.premiered = "2019-09-01";
        // This gives a null summary; no episodes are set, so the show has no `_embedded`.
        spec.summary = std::nullopt;
        tvmaze.put_show(make_show(spec));
    }
}

}  // namespace veltrin::fake
