/*
 * Runs the searches and grabs a user starts for episodes of followed shows. search_episode turns a
 * season, with or without an episode number, into an indexer query and runs the aggregated search.
 * grab_episode collects the matching stored episodes into an EpisodePick, passes it to grab_pick,
 * and marks a single chosen episode grabbed. search_wanted walks a list of episode ids, searching,
 * choosing the best release and grabbing each in turn. Each first checks that the show is
 * followed, and uses the database through app.with_db in short steps, with indexer and qBittorrent
 * work kept outside them.
 */
#include "core/tv/manual.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/runtime.h"
#include "core/base/text.h"
#include "core/downloads/grab.h"
#include "core/search/fanout.h"
#include "core/tv/episode_search.h"
#include "core/tv/follows.h"
#include "core/tv/scheduler.h"
#include "core/tv/tvmaze.h"

namespace veltrin {

OJson to_json(const EpisodeGrabResult& r) {
    OJson j = OJson::object();
    j["ok"] = r.ok;
    j["detail"] = r.detail;
    j["tvmazeEpIds"] = r.tvmazeEpIds;
    return j;
}

OJson to_json(const WantedSearch& w) {
    OJson j = OJson::object();
    j["tvmazeEpId"] = w.tvmazeEpId;
    j["grabbedTitle"] = or_null(w.grabbedTitle);
    j["error"] = or_null(w.error);
    return j;
}

namespace {

// Fails with "show not followed" for an id with no stored show.
Result<ShowSummary> followed_show(AppState& app, std::int64_t show_id) {
    auto show = TRY(app.with_db([&](Db& db) { return find_show(db, show_id); }));
    if (!show) return fail(AppError::other("show not followed"));
    return std::move(*show);
}

// Show "X", season 1, number 5 gives "X S01E05"; without a number it asks for the pack "X S01".
// Numbers past 99 print in full.
std::string episode_query(const ShowSummary& show, std::int32_t season,
                          std::optional<std::int32_t> number) {
    const std::string name = clean_query_title(show.name);
    return number ? fmt::format("{} S{:02}E{:02}", name, season, *number)
                  : fmt::format("{} S{:02}", name, season);
}

struct StoredEpisode {
    std::int64_t id = 0;
    std::int64_t show_id = 0;
    std::int32_t season = 0;
    std::int32_t number = 0;
    std::string state;
};

// nullopt when the id is not stored.
Result<std::optional<StoredEpisode>> stored_episode(Db& db, std::int64_t id) {
    auto st = TRY(db.prepare(
        "SELECT show_id, season, number, state FROM episodes WHERE tvmaze_ep_id = ?1"));
    st.bind(1, id);
    if (!TRY(st.step())) return std::optional<StoredEpisode>{};
    return std::optional<StoredEpisode>{
        StoredEpisode{id, st.col_int(0), static_cast<std::int32_t>(st.col_int(1)),
                      static_cast<std::int32_t>(st.col_int(2)), st.col_text(3)}};
}

}  // namespace

Result<SearchOutcome> search_episode(AppState& app, std::int64_t show_id, std::int32_t season,
                                     std::optional<std::int32_t> number) {
    const ShowSummary show = TRY(followed_show(app, show_id));
    SearchRequest req;
    req.query = episode_query(show, season, number);
    req.kind = SearchKind::Tv;
    return aggregated_search(app, req);
}

Result<EpisodeGrabResult> grab_episode(AppState& app, const EpisodeGrabRequest& req) {
    const ShowSummary show = TRY(followed_show(app, req.show_id));
    const std::int64_t now = app.now();
    EpisodePick pick;
    pick.showId = show.tvmazeId;
    pick.showName = show.name;
    pick.season = req.season;
    pick.title = req.title;
    pick.indexer = req.indexer;
    // A negative size from the request becomes 0, and a request without an episode number is
    // treated as a season pack.
    pick.size = std::max<std::int64_t>(req.size, 0);
    pick.isPack = !req.number;
    pick.magnetUrl = req.magnet_url;
    pick.downloadUrl = req.download_url;
    TRY_STATUS(app.with_db([&](Db& db) -> Status {
        // One episode whatever its state (the user chose it); for a pack, the season's aired
        // episodes still wanted, or grabbed before.
        auto st = TRY(db.prepare(
            "SELECT tvmaze_ep_id, number, airstamp, state FROM episodes WHERE show_id = ?1 AND "
            "season = ?2 AND (?3 IS NULL OR number = ?3) ORDER BY number, tvmaze_ep_id"));
        st.bind(1, show.tvmazeId).bind(2, req.season);
        // A NULL ?3 matches every episode of the season.
        st.bind(3, req.number ? std::optional<std::int64_t>(*req.number) : std::nullopt);
        while (TRY(st.step())) {
            if (!req.number) {
                const std::string state = st.col_text(3);
                auto aired = st.col_opt_text(2) ? parse_rfc3339(st.col_text(2)) : std::nullopt;
                // For a pack, rows are skipped if their state is not wanted or grabbed, if the
                // airstamp is missing or unparsable, or if it lies after now.
                if ((state != "wanted" && state != "grabbed") || !aired || *aired > now) continue;
            }
            pick.epIds.push_back(st.col_int(0));
            pick.episodes.push_back(static_cast<std::int32_t>(st.col_int(1)));
        }
        // Only a single-episode request fails when no row matches.
        if (req.number && pick.epIds.empty()) return fail(AppError::other("no such episode"));
        return {};
    }));

    const Config cfg = app.config();
    const auto outcome = TRY(grab_pick(app, cfg, show, pick, held_torrents(app), "episode"));
    // Waiting means a send of this release is still under way. The title in the message is cut to
    // 70 characters.
    if (outcome == PickGrab::Waiting)
        return fail(AppError::other(
            fmt::format("{} is still being sent to qBittorrent", truncate_chars(req.title, 70))));
    // The ledger marks only episodes still wanted or grabbed; one the user had ignored is hers to
    // grab all the same.
    if (req.number)
        TRY_STATUS(app.with_db([&](Db& db) {
            // epIds is not empty here, since a numbered request with no rows already failed above.
            return set_episode_state(db, app.now(), pick.epIds.front(), "grabbed", req.title);
        }));
    EpisodeGrabResult r;
    r.detail = outcome == PickGrab::Sent ? fmt::format("Sent to qBittorrent: {}", req.title)
                                         : fmt::format("Already in qBittorrent: {}", req.title);
    r.tvmazeEpIds = pick.epIds;
    return r;
}

std::vector<WantedSearch> search_wanted(AppState& app,
                                        const std::vector<std::int64_t>& episode_ids) {
    std::vector<WantedSearch> out;
    const Config cfg = app.config();
    const Millis pause = app.module_state<TvTimings>().search_pause;
    auto& tv = app.module_state<TvState>();
    // A searcher stored in TvState takes precedence over the aggregated search.
    const EpisodeSearcher search = tv.searcher ? tv.searcher : aggregated_episode_search(app);
    // Read from qBittorrent at most once, and only when the first grab is about to happen.
    std::optional<HeldTorrents> held;
    bool held_read = false;
    std::map<std::int64_t, std::string> covered;  // episodes grabbed earlier in this call
    bool searched = false;

    for (auto id : episode_ids) {
        WantedSearch w;
        w.tvmazeEpId = id;
        auto one = [&]() -> Status {
            // An id repeated in episode_ids reuses its first grab's title without searching again.
            if (auto it = covered.find(id); it != covered.end()) {
                w.grabbedTitle = it->second;
                return {};
            }
            auto ep = TRY(app.with_db([&](Db& db) { return stored_episode(db, id); }));
            if (!ep) return fail(AppError::other("no such episode"));
            // Only wanted episodes are searched; any other state reports an error instead.
            if (ep->state != "wanted") return fail(AppError::other("not wanted any more"));
            const ShowSummary show = TRY(followed_show(app, ep->show_id));
            // The pause falls only between searches, never before the first. Shutdown is checked
            // after it, so a cancelled run stops before the next query.
            if (searched && pause.count() > 0) sleep_for(pause, app.shutdown);
            if (app.shutdown.cancelled()) return fail(AppError::other("shutting down"));
            searched = true;
            auto releases = TRY(search(episode_query(show, ep->season, ep->number)));
            // last_searched_at is stamped once the search returns, whether or not a release is
            // then chosen.
            TRY_STATUS(app.with_db([&](Db& db) -> Status {
                auto st = TRY(
                    db.prepare("UPDATE episodes SET last_searched_at = ?1 WHERE tvmaze_ep_id = ?2"));
                st.bind(1, app.now()).bind(2, id);
                return st.run();
            }));
            auto best =
                choose_best(releases, profile_for(show, cfg), ep->season, ep->number, 1);
            // Finding no suitable release is not an error; the entry comes back with neither a
            // title nor an error.
            if (!best) return {};
            const auto& r = releases[*best];
            EpisodePick pick = pick_from(show, ep->season, r, /*pack=*/false);
            pick.episodes = {ep->number};
            pick.epIds = {id};
            if (!held_read) {
                held = held_torrents(app);
                held_read = true;
            }
            auto sent = TRY(grab_pick(app, cfg, show, pick, held, "wanted"));
            if (sent == PickGrab::Waiting)
                return fail(AppError::other("a grab for it is still being sent to qBittorrent"));
            w.grabbedTitle = pick.title;
            covered.emplace(id, pick.title);
            return {};
        };
        // A failure ends only this id's attempt. Its message goes into error, and the loop carries
        // on with the next id.
        if (auto s = one(); !s) w.error = s.error().message();
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace veltrin
