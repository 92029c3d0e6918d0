/*
 * Keeps followed TV shows and their episodes in the database and decides each episode's state.
 * TVmaze data goes from tvmaze_client through follow_show or refresh_show into store_rows.
 * store_rows upserts the show row and settles its Monitoring: a follow passes one in, and
 * otherwise it is read back from the row. It then writes only the episodes whose state or TVmaze
 * values change, using initial_state and Monitoring::watches. follow_show runs mark_already_had in
 * the same transaction. list_shows and find_show read rows back as ShowSummary through
 * summary_from, which depends on one fixed column order.
 */
#include "core/tv/follows.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/downloads/grab.h"
#include "core/downloads/qbit.h"
#include "core/kernel/activity.h"
#include "core/tv/episode_search.h"

namespace veltrin {

// These are the exact words held in episodes.state and matched by the SQL in this file. The return
// after the switch is reached only for a value outside the five enumerators.
std::string_view to_string(EpisodeState s) {
    switch (s) {
        case EpisodeState::Upcoming:
            return "upcoming";
        case EpisodeState::Wanted:
            return "wanted";
        case EpisodeState::Grabbed:
            return "grabbed";
        case EpisodeState::Downloaded:
            return "downloaded";
        case EpisodeState::Ignored:
            return "ignored";
    }
    return "upcoming";
}

// Round-trips through to_string, so only the stored words are accepted; "Wanted" with a capital
// gives nullopt.
std::optional<EpisodeState> episode_state_from(std::string_view text) {
    for (auto s : {EpisodeState::Upcoming, EpisodeState::Wanted, EpisodeState::Grabbed,
                   EpisodeState::Downloaded, EpisodeState::Ignored})
        if (to_string(s) == text) return s;
    return std::nullopt;
}

// These are the words shows.monitor holds, and monitoring_from maps any word not listed here to
// All.
std::string_view to_string(MonitorChoice m) {
    switch (m) {
        case MonitorChoice::All:
            return "all";
        case MonitorChoice::Future:
            return "future";
        case MonitorChoice::Missing:
            return "missing";
        case MonitorChoice::FirstSeason:
            return "first-season";
        case MonitorChoice::LatestSeason:
            return "latest-season";
        case MonitorChoice::None:
            return "none";
    }
    return "all";
}

std::optional<MonitorChoice> monitor_choice_from(std::string_view text) {
    for (auto m : {MonitorChoice::All, MonitorChoice::Future, MonitorChoice::Missing,
                   MonitorChoice::FirstSeason, MonitorChoice::LatestSeason, MonitorChoice::None})
        if (to_string(m) == text) return m;
    return std::nullopt;
}

// With no season (none found among regular episodes, or none stored), both season choices watch
// everything. With LatestSeason and season 3, season 4 is watched and season 2 is not; FirstSeason
// with season 1 watches only season 1. All, Future and Missing watch every season.
bool Monitoring::watches(std::int32_t episode_season) const {
    switch (choice) {
        case MonitorChoice::FirstSeason:
            return !season || episode_season == *season;
        case MonitorChoice::LatestSeason:
            return !season || episode_season >= *season;
        case MonitorChoice::None:
            return false;
        default:
            return true;
    }
}

// Future and None leave already-aired episodes alone. follow_show uses this to derive backfill
// when a choice is given.
bool Monitoring::wants_aired() const {
    return choice != MonitorChoice::Future && choice != MonitorChoice::None;
}

// Only the two season choices scan the episodes. For seasons 2, 1 and 3, FirstSeason keeps 1 and
// LatestSeason keeps 3. Episodes that are not regular are skipped, so their seasons never set the
// bound.
Monitoring monitoring_for(MonitorChoice choice, const TvmShow& show) {
    Monitoring m;
    m.choice = choice;
    if (choice != MonitorChoice::FirstSeason && choice != MonitorChoice::LatestSeason) return m;
    for (const auto& e : show.episodes()) {
        if (!is_regular_episode(e)) continue;
        if (!m.season || (choice == MonitorChoice::FirstSeason ? e.season < *m.season
                                                                : e.season > *m.season))
            m.season = e.season;
    }
    return m;
}

// Keys are the camelCase names the client reads. Absent optionals become JSON null rather than
// being left out, and monitor is sent as its stored word.
OJson to_json(const ShowSummary& s) {
    OJson j = OJson::object();
    j["tvmazeId"] = s.tvmazeId;
    j["name"] = s.name;
    j["status"] = s.status;
    j["posterUrl"] = or_null(s.posterUrl);
    j["premiered"] = or_null(s.premiered);
    j["ended"] = or_null(s.ended);
    j["network"] = or_null(s.network);
    j["imdbId"] = or_null(s.imdbId);
    j["followedAt"] = s.followedAt;
    j["refreshedAt"] = s.refreshedAt;
    j["qualityJson"] = or_null(s.qualityJson);
    j["savePathOverride"] = or_null(s.savePathOverride);
    j["backfill"] = s.backfill;
    j["total"] = s.total;
    j["downloaded"] = s.downloaded;
    j["grabbed"] = s.grabbed;
    j["wanted"] = s.wanted;
    j["nextAirstamp"] = or_null(s.nextAirstamp);
    j["monitor"] = to_string(s.monitor.choice);
    return j;
}

OJson to_json(const EpisodeRow& e) {
    OJson j = OJson::object();
    j["tvmazeEpId"] = e.tvmazeEpId;
    j["showId"] = e.showId;
    j["season"] = e.season;
    j["number"] = e.number;
    j["title"] = or_null(e.title);
    j["airstamp"] = or_null(e.airstamp);
    j["state"] = e.state;
    j["grabbedTitle"] = or_null(e.grabbedTitle);
    j["lastSearchedAt"] = e.lastSearchedAt;
    return j;
}

OJson to_json(const ShowSearchResult& r) {
    OJson j = OJson::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["status"] = r.status;
    j["premiered"] = or_null(r.premiered);
    j["ended"] = or_null(r.ended);
    j["network"] = or_null(r.network);
    j["poster"] = or_null(r.poster);
    j["genres"] = r.genres;
    j["summary"] = or_null(r.summary);
    j["followed"] = r.followed;
    return j;
}

bool is_regular_episode(const TvmEpisode& e) {
    // An episode without a number is never kept, even if typed "regular"; one with no type counts
    // as regular.
    return e.number.has_value() && (!e.type || *e.type == "regular");
}

EpisodeState initial_state(const TvmEpisode& e, std::int64_t now, bool initial_follow,
                           bool backfill, const std::optional<std::vector<std::int32_t>>& seasons,
                           const Monitoring& monitor) {
    // A missing or unparsable airstamp counts as not aired, so the episode stays upcoming until a
    // later store sees a date.
    auto aired_at = e.airstamp ? parse_rfc3339(*e.airstamp) : std::nullopt;
    if (!aired_at || *aired_at > now) return EpisodeState::Upcoming;
    // Season monitoring is checked before the follow rules, so an episode of an unwatched season
    // is ignored whatever backfill says.
    if (!monitor.watches(e.season)) return EpisodeState::Ignored;
    // A refresh wants every aired episode of a watched season.
    if (!initial_follow) return EpisodeState::Wanted;
    // For a follow with backfill, seasons {1, 2} and choice All, an aired S1 episode is wanted and
    // an aired S3 one is ignored. Without a season list every season passes.
    bool in_seasons =
        !seasons || std::find(seasons->begin(), seasons->end(), e.season) != seasons->end();
    return backfill && monitor.wants_aired() && in_seasons ? EpisodeState::Wanted
                                                           : EpisodeState::Ignored;
}

namespace {

// An absent or unknown word leaves the default All. The stored season is narrowed from the
// database's 64-bit integer.
Monitoring monitoring_from(const std::optional<std::string>& choice,
                           std::optional<std::int64_t> season) {
    Monitoring m;
    if (choice)
        if (auto c = monitor_choice_from(*choice)) m.choice = *c;
    if (season) m.season = static_cast<std::int32_t>(*season);
    return m;
}

Status store_rows(Db& db, std::int64_t now, const TvmShow& show, bool backfill,
                  const std::optional<std::vector<std::int32_t>>& seasons, bool initial_follow,
                  const std::optional<Monitoring>& given) {
    // A follow stores its monitoring; a refresh keeps the show's (a show stored by a refresh
    // alone watches every episode).
    auto upsert_show = TRY(db.prepare(
        "INSERT INTO shows (tvmaze_id, name, status, poster_url, premiered, ended, network, "
        "imdb_id, followed_at, refreshed_at, backfill, monitor, monitor_season) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, COALESCE(?11, 'all'), ?12) "
        "ON CONFLICT(tvmaze_id) DO UPDATE SET name = excluded.name, status = excluded.status, "
        "poster_url = excluded.poster_url, premiered = excluded.premiered, ended = excluded.ended, "
        "network = excluded.network, imdb_id = excluded.imdb_id, "
        "refreshed_at = excluded.refreshed_at, "
        "monitor = CASE WHEN ?11 IS NULL THEN shows.monitor ELSE ?11 END, "
        "monitor_season = CASE WHEN ?11 IS NULL THEN shows.monitor_season ELSE ?12 END"));
    // ?9 fills both followed_at and refreshed_at on insert. On conflict, followed_at, backfill,
    // quality_json and save_path_override keep their stored values, so a re-follow keeps the first
    // follow's backfill. A NULL ?11 inserts 'all' and keeps the stored monitor; a given choice
    // also replaces monitor_season, setting NULL for choices without a season.
    upsert_show.bind(1, show.id).bind(2, show.name).bind(3, show.status);
    upsert_show.bind(4, show.poster_url()).bind(5, show.premiered).bind(6, show.ended);
    upsert_show.bind(7, show.network_name()).bind(8, show.imdb_id()).bind(9, now);
    upsert_show.bind(10, std::int64_t{backfill ? 1 : 0});
    std::optional<std::string> choice;
    std::optional<std::int64_t> choice_season;
    if (given) {
        choice = std::string(to_string(given->choice));
        if (given->season) choice_season = *given->season;
    }
    upsert_show.bind(11, choice).bind(12, choice_season);
    TRY_STATUS(upsert_show.run());

    // Every episode state below depends on this monitoring. If no row is found, the default All
    // stays in force.
    Monitoring monitor;
    if (given) {
        monitor = *given;
    } else {
        auto st = TRY(db.prepare("SELECT monitor, monitor_season FROM shows WHERE tvmaze_id = ?1"));
        st.bind(1, show.id);
        if (TRY(st.step())) monitor = monitoring_from(st.col_opt_text(0), st.col_opt_int(1));
    }

    // An episode already stored keeps its state, except that an "upcoming" one that is now
    // computed as anything else becomes "wanted". Episodes that would not change are not
    // written at all: a refresh usually changes nothing.
    struct Stored {
        std::optional<std::string> title, airstamp;
        bool upcoming = false;
    };
    // Keyed by TVmaze episode id. Stored rows for episodes TVmaze no longer lists are never
    // touched, since only show.episodes() is visited.
    std::unordered_map<std::int64_t, Stored> stored;
    {
        auto st =
            TRY(db.prepare("SELECT tvmaze_ep_id, title, airstamp, state = 'upcoming' FROM episodes "
                           "WHERE show_id = ?1"));
        st.bind(1, show.id);
        while (TRY(st.step()))
            stored.emplace(st.col_int(0),
                           Stored{st.col_opt_text(1), st.col_opt_text(2), st.col_int(3) != 0});
    }
    // Prepared lazily, so a refresh that changes nothing prepares no write. It is reset before
    // each reuse to clear the previous run.
    std::optional<Stmt> upsert_episode;
    for (const auto& e : show.episodes()) {
        if (!is_regular_episode(e)) continue;
        auto state = initial_state(e, now, initial_follow, backfill, seasons, monitor);
        if (auto it = stored.find(e.id); it != stored.end()) {
            const auto& old = it->second;
            // For a stored row that is not upcoming, the computed state does not matter. The row
            // is rewritten only when title or airstamp changed, and the SQL keeps its state.
            bool becomes_wanted = old.upcoming && state != EpisodeState::Upcoming;
            if (!becomes_wanted && old.title == e.name && old.airstamp == e.airstamp) continue;
        }
        if (!upsert_episode)
            upsert_episode = TRY(db.prepare(
                "INSERT INTO episodes (tvmaze_ep_id, show_id, season, number, title, airstamp, "
                "state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                "ON CONFLICT(tvmaze_ep_id) DO UPDATE SET title = excluded.title, "
                "airstamp = excluded.airstamp, state = CASE WHEN episodes.state = 'upcoming' AND "
                "excluded.state <> 'upcoming' THEN ?8 ELSE episodes.state END"));
        TRY_STATUS(upsert_episode->reset());
        upsert_episode->bind(1, e.id).bind(2, show.id).bind(3, e.season).bind(4, *e.number);
        upsert_episode->bind(5, e.name).bind(6, e.airstamp).bind(7, to_string(state));
        // ?8 is the state a stored upcoming row takes once it has aired. It follows only the
        // monitoring, not backfill or the season list, so such an episode of a watched season
        // becomes wanted even on a follow without backfill.
        upsert_episode->bind(8, monitor.watches(e.season) ? "wanted" : "ignored");
        TRY_STATUS(upsert_episode->run());
    }
    return {};
}

}  // namespace

Status store_show(Db& db, std::int64_t now, const TvmShow& show, bool backfill,
                  const std::optional<std::vector<std::int32_t>>& seasons, bool initial_follow,
                  const std::optional<Monitoring>& monitor) {
    // follow_show calls store_rows directly instead, because it wraps it together with
    // mark_already_had in a transaction of its own.
    return in_transaction(db, [&] {
        return store_rows(db, now, show, backfill, seasons, initial_follow, monitor);
    });
}

TvmazeClient tvmaze_client(AppState& app) {
    // Built afresh on each call from the application's HTTP client and shutdown signal.
    return TvmazeClient(app.client, tvmaze_base_url(), app.shutdown);
}

Status refresh_show(AppState& app, std::int64_t show_id) {
    // The fetch runs before with_db, so the network call does not hold the database. backfill true
    // reaches the row only when the refresh inserts it; an existing show keeps its stored backfill
    // and monitoring.
    auto show = TRY(tvmaze_client(app).fetch_show(show_id));
    auto now = app.now();
    return app.with_db(
        [&](Db& db) { return store_show(db, now, show, true, std::nullopt, false); });
}

namespace {

// Columns 0 to 19 must match summary_from. The sums add 0/1 comparison results; a show with no
// episodes gets NULL sums, turned into 0, and a NULL next airstamp. find_show appends WHERE and
// GROUP BY s.tvmaze_id, without which the aggregates would merge shows.
#define VELTRIN_SHOW_SELECT                                                                        \
    "SELECT s.tvmaze_id, s.name, s.status, s.poster_url, s.premiered, s.ended, s.network, "        \
    "s.imdb_id, s.followed_at, s.refreshed_at, s.quality_json, s.save_path_override, s.backfill, " \
    "COALESCE(SUM(e.state NOT IN ('ignored', 'upcoming')), 0), "                                   \
    "COALESCE(SUM(e.state = 'downloaded'), 0), COALESCE(SUM(e.state = 'grabbed'), 0), "            \
    "COALESCE(SUM(e.state = 'wanted'), 0), "                                                       \
    "MIN(CASE WHEN e.state = 'upcoming' THEN e.airstamp END), s.monitor, s.monitor_season "        \
    "FROM shows s LEFT JOIN episodes e ON e.show_id = s.tvmaze_id "

// Reads by position only, so every query fed to it must list the same twenty columns in the same
// order.
ShowSummary summary_from(const Stmt& st) {
    ShowSummary s;
    s.tvmazeId = st.col_int(0);
    s.name = st.col_text(1);
    s.status = st.col_text(2);
    s.posterUrl = st.col_opt_text(3);
    s.premiered = st.col_opt_text(4);
    s.ended = st.col_opt_text(5);
    s.network = st.col_opt_text(6);
    s.imdbId = st.col_opt_text(7);
    s.followedAt = st.col_int(8);
    s.refreshedAt = st.col_int(9);
    s.qualityJson = st.col_opt_text(10);
    s.savePathOverride = st.col_opt_text(11);
    s.backfill = st.col_int(12) != 0;
    s.total = st.col_int(13);
    s.downloaded = st.col_int(14);
    s.grabbed = st.col_int(15);
    s.wanted = st.col_int(16);
    s.nextAirstamp = st.col_opt_text(17);
    s.monitor = monitoring_from(st.col_opt_text(18), st.col_opt_int(19));
    return s;
}

}  // namespace

// Counting per (show, state) first and then pivoting keeps the layout of VELTRIN_SHOW_SELECT, so
// summary_from reads both. The COALESCEs give a show without episodes zero counts, and ties in
// name fall back to id for a stable order.
Result<std::vector<ShowSummary>> list_shows(Db& db) {
    // The counts of all shows in one pass over the index of episodes by show and state.
    auto st = TRY(db.prepare(
        "SELECT s.tvmaze_id, s.name, s.status, s.poster_url, s.premiered, s.ended, s.network, "
        "s.imdb_id, s.followed_at, s.refreshed_at, s.quality_json, s.save_path_override, "
        "s.backfill, COALESCE(c.total, 0), COALESCE(c.downloaded, 0), COALESCE(c.grabbed, 0), "
        "COALESCE(c.wanted, 0), c.next_airstamp, s.monitor, s.monitor_season FROM shows s "
        "LEFT JOIN ("
        "SELECT show_id, SUM(CASE WHEN state NOT IN ('ignored', 'upcoming') THEN n END) AS total, "
        "SUM(CASE WHEN state = 'downloaded' THEN n END) AS downloaded, "
        "SUM(CASE WHEN state = 'grabbed' THEN n END) AS grabbed, "
        "SUM(CASE WHEN state = 'wanted' THEN n END) AS wanted, "
        "MIN(CASE WHEN state = 'upcoming' THEN first_air END) AS next_airstamp FROM ("
        "SELECT show_id, state, COUNT(*) AS n, MIN(airstamp) AS first_air FROM episodes "
        "GROUP BY show_id, state) GROUP BY show_id) c ON c.show_id = s.tvmaze_id "
        "ORDER BY s.name COLLATE NOCASE, s.tvmaze_id"));
    std::vector<ShowSummary> out;
    while (TRY(st.step())) out.push_back(summary_from(st));
    return out;
}

Result<std::optional<ShowSummary>> find_show(Db& db, std::int64_t show_id) {
    auto st = TRY(db.prepare(VELTRIN_SHOW_SELECT "WHERE s.tvmaze_id = ?1 GROUP BY s.tvmaze_id"));
    st.bind(1, show_id);
    // With the WHERE and GROUP BY, an id that is not stored yields no row rather than a row of
    // NULLs.
    if (!TRY(st.step())) return std::optional<ShowSummary>{};
    return std::optional<ShowSummary>{summary_from(st)};
}

namespace {

Result<std::vector<EpisodeRow>> select_episodes(Db& db, std::int64_t show_id, bool wanted_only) {
    // Both queries select the same nine columns in the same order, so one loop reads either.
    // tvmaze_ep_id breaks ties between rows sharing a season and number.
    auto st = TRY(db.prepare(
        wanted_only
            ? "SELECT tvmaze_ep_id, show_id, season, number, title, airstamp, state, "
              "grabbed_title, last_searched_at FROM episodes WHERE show_id = ?1 AND "
              "state = 'wanted' ORDER BY season, number, tvmaze_ep_id"
            : "SELECT tvmaze_ep_id, show_id, season, number, title, airstamp, state, "
              "grabbed_title, last_searched_at FROM episodes WHERE show_id = ?1 ORDER BY season, "
              "number, tvmaze_ep_id"));
    st.bind(1, show_id);
    std::vector<EpisodeRow> out;
    while (TRY(st.step())) {
        EpisodeRow e;
        e.tvmazeEpId = st.col_int(0);
        e.showId = st.col_int(1);
        e.season = static_cast<std::int32_t>(st.col_int(2));
        e.number = static_cast<std::int32_t>(st.col_int(3));
        e.title = st.col_opt_text(4);
        e.airstamp = st.col_opt_text(5);
        e.state = st.col_text(6);
        e.grabbedTitle = st.col_opt_text(7);
        e.lastSearchedAt = st.col_int(8);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

Result<std::vector<EpisodeRow>> list_episodes(Db& db, std::int64_t show_id) {
    return select_episodes(db, show_id, false);
}

Result<std::vector<EpisodeRow>> list_wanted_episodes(Db& db, std::int64_t show_id) {
    return select_episodes(db, show_id, true);
}

Result<std::int64_t> count_season_episodes(Db& db, std::int64_t show_id, std::int32_t season) {
    auto st = TRY(db.prepare("SELECT COUNT(*) FROM episodes WHERE show_id = ?1 AND season = ?2"));
    st.bind(1, show_id).bind(2, season);
    // COUNT(*) always returns one row; the 0 covers only a step that yields none.
    return TRY(st.step()) ? st.col_int(0) : 0;
}

Result<std::vector<ShowSearchResult>> search_tvmaze(AppState& app, std::string_view query) {
    // The TVmaze request runs before with_db, so the database is held only to collect the followed
    // ids.
    auto shows = TRY(tvmaze_client(app).search_shows(std::string(trim(query))));
    auto followed = TRY(app.with_db([](Db& db) -> Result<std::set<std::int64_t>> {
        std::set<std::int64_t> ids;
        for (const auto& s : TRY(list_shows(db))) ids.insert(s.tvmazeId);
        return ids;
    }));
    std::vector<ShowSearchResult> out;
    out.reserve(shows.size());
    // network_name() and poster_url() are taken before any field is moved out; shows is not used
    // after the loop.
    for (auto& s : shows) {
        ShowSearchResult r;
        r.id = s.id;
        r.network = s.network_name();
        r.poster = s.poster_url();
        r.name = std::move(s.name);
        r.status = std::move(s.status);
        r.premiered = std::move(s.premiered);
        r.ended = std::move(s.ended);
        r.genres = std::move(s.genres);
        r.summary = std::move(s.summary);
        // Matched by TVmaze id against the shows already stored.
        r.followed = followed.count(r.id) > 0;
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

// "Missing": the aired episodes just marked "wanted" that qBittorrent holds (any category) or the
// ledger has grabbed or completed, by content key (the episode's, or its season pack's), start
// "grabbed" with that release's name.
Status mark_already_had(Db& db, std::int64_t now, const TvmShow& show,
                        const std::vector<QbitTorrent>& torrents) {
    // emplace never overwrites, so the first name per content key wins: torrents before ledger
    // rows, older ledger rows before newer ones. Torrents with empty names are skipped.
    std::unordered_map<std::string, std::string> had;
    for (const auto& t : torrents)
        if (!t.name.empty()) had.emplace(content_key_of(t.name), t.name);
    {
        auto st = TRY(db.prepare(
            "SELECT content_key, title FROM grab_ledger WHERE state IN ('grabbed', 'completed') "
            "AND content_key LIKE 'tv:%' ORDER BY id"));
        while (TRY(st.step())) had.emplace(st.col_text(0), st.col_text(1));
    }
    if (had.empty()) return {};
    const std::string name = clean_query_title(show.name);
    // The state guard leaves any row that is no longer wanted unchanged.
    auto mark = TRY(db.prepare(
        "UPDATE episodes SET state = 'grabbed', grabbed_title = ?1, grabbed_at = ?2 "
        "WHERE tvmaze_ep_id = ?3 AND state = 'wanted'"));
    // Runs after store_rows in follow_show's transaction, so it sees the rows just written. Every
    // wanted episode of the show is checked.
    for (const auto& e : TRY(list_wanted_episodes(db, show.id))) {
        // With the cleaned show name X, season 1 episode 2 is looked up first by the key of "X
        // S01E02" and then by the key of the season pack "X S01".
        auto it = had.find(content_key_of(fmt::format("{} S{:02}E{:02}", name, e.season, e.number)));
        if (it == had.end()) it = had.find(content_key_of(fmt::format("{} S{:02}", name, e.season)));
        if (it == had.end()) continue;
        TRY_STATUS(mark.reset());
        mark.bind(1, it->second).bind(2, now).bind(3, e.tvmazeEpId);
        TRY_STATUS(mark.run());
    }
    return {};
}

}  // namespace

Result<ShowSummary> follow_show(AppState& app, std::int64_t show_id, bool backfill,
                                const std::optional<std::vector<std::int32_t>>& seasons,
                                std::optional<MonitorChoice> choice) {
    auto show = TRY(tvmaze_client(app).fetch_show(show_id));
    // Without a choice, backfill true gives All and false gives Future. With a choice, backfill is
    // recomputed from it: Future or None turn it off, and the rest turn it on.
    const MonitorChoice chosen =
        choice.value_or(backfill ? MonitorChoice::All : MonitorChoice::Future);
    const Monitoring monitor = monitoring_for(chosen, show);
    if (choice) backfill = monitor.wants_aired();
    // What qBittorrent holds is read before the database is locked; without it, the ledger.
    std::vector<QbitTorrent> torrents;
    // A failed torrent listing is not an error; the list stays empty and only the grab ledger is
    // matched.
    if (chosen == MonitorChoice::Missing)
        if (auto list = qbit_client(app, app.config()).list_torrents(std::nullopt))
            torrents = std::move(*list);
    auto now = app.now();
    return app.with_db([&](Db& db) -> Result<ShowSummary> {
        // store_rows and mark_already_had commit or roll back together. The activity entry is
        // written after the commit.
        TRY_STATUS(in_transaction(db, [&]() -> Status {
            TRY_STATUS(store_rows(db, now, show, backfill, seasons, true, monitor));
            if (chosen == MonitorChoice::Missing)
                TRY_STATUS(mark_already_had(db, now, show, torrents));
            return {};
        }));
        log_activity(db, now, "follow", show.id,
                     fmt::format("Following {} ({})", show.name, show.status));
        // Re-read through list_shows to return the stored counts; a missing row ends in an error.
        for (auto& s : TRY(list_shows(db)))
            if (s.tvmazeId == show_id) return std::move(s);
        return fail(AppError::other("follow failed to persist"));
    });
}

Status unfollow_show(Db& db, std::int64_t show_id) {
    auto st = TRY(db.prepare("DELETE FROM shows WHERE tvmaze_id = ?1"));
    st.bind(1, show_id);
    return st.run();
}

Status set_episode_state(Db& db, std::int64_t now, std::int64_t episode_id,
                         std::string_view new_state,
                         const std::optional<std::string>& grabbed_title) {
    auto state = episode_state_from(new_state);
    // "upcoming" is refused here; in this file that state is set only by store_rows from the
    // airstamp.
    if (!state || *state == EpisodeState::Upcoming)
        return fail(AppError::other(fmt::format("invalid episode state {}", new_state)));
    // A null grabbed_title keeps the stored one. grabbed_at is stamped only when the new state is
    // grabbed and is kept otherwise.
    auto st = TRY(
        db.prepare("UPDATE episodes SET state = ?1, grabbed_title = COALESCE(?2, grabbed_title), "
                   "grabbed_at = CASE WHEN ?1 = 'grabbed' THEN ?3 ELSE grabbed_at END "
                   "WHERE tvmaze_ep_id = ?4"));
    st.bind(1, to_string(*state)).bind(2, grabbed_title).bind(3, now).bind(4, episode_id);
    return st.run();
}

Status set_show_monitor(AppState& app, std::int64_t show_id, MonitorChoice choice) {
    return app.with_db([&](Db& db) -> Status {
        // The LEFT JOIN with GROUP BY yields a row with NULL bounds for a followed show without
        // episodes, and no row for an id not stored. For stored seasons 1 to 4, FirstSeason saves
        // 1 and LatestSeason saves 4; other choices save NULL.
        auto st = TRY(db.prepare(
            "SELECT MIN(e.season), MAX(e.season) FROM shows s LEFT JOIN episodes e ON "
            "e.show_id = s.tvmaze_id WHERE s.tvmaze_id = ?1 GROUP BY s.tvmaze_id"));
        st.bind(1, show_id);
        if (!TRY(st.step())) return fail(AppError::other("show not followed"));
        std::optional<std::int64_t> season;
        if (choice == MonitorChoice::FirstSeason) season = st.col_opt_int(0);
        if (choice == MonitorChoice::LatestSeason) season = st.col_opt_int(1);
        // Only the show row changes. Episode states stay as they are, and the new monitoring
        // applies at later stores.
        auto up =
            TRY(db.prepare("UPDATE shows SET monitor = ?1, monitor_season = ?2 WHERE tvmaze_id = ?3"));
        up.bind(1, to_string(choice)).bind(2, season).bind(3, show_id);
        return up.run();
    });
}

// Both values are always replaced, so a nullopt clears a stored override rather than keeping it.
Status set_show_options(Db& db, std::int64_t show_id, const std::optional<std::string>& quality,
                        const std::optional<std::string>& save_path) {
    auto st = TRY(db.prepare(
        "UPDATE shows SET quality_json = ?1, save_path_override = ?2 WHERE tvmaze_id = ?3"));
    st.bind(1, quality).bind(2, save_path).bind(3, show_id);
    return st.run();
}

}  // namespace veltrin
