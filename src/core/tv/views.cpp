/*
 * Builds the TV module's read views and their JSON: episodes airing in a time range, the aired
 * wanted episodes, a history per episode or per show, and the live torrents of grabbed episodes.
 * Air times are stored as RFC 3339 text, so by_air_time reads every candidate row, parses it with
 * parse_rfc3339 and does the range filter and the ordering in C++. history merges two sources:
 * grab ledger rows matched by content key or episode id, then activity entries matched by those
 * rows' titles or by episode codes, sorted newest first and cut to kHistoryMax. episode_downloads
 * joins episodes to qBittorrent's torrent list through the ledger's info hashes, falling back to
 * the grabbed title.
 */
#include "core/tv/views.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/base/text.h"
#include "core/downloads/grab.h"
#include "core/downloads/infohash.h"
#include "core/search/rank.h"
#include "core/tv/episode_search.h"
#include "core/tv/tvmaze.h"

namespace veltrin {

OJson to_json(const CalendarEntry& e) {
    OJson j = OJson::object();
    j["tvmazeEpId"] = e.tvmazeEpId;
    j["showId"] = e.showId;
    j["showName"] = e.showName;
    j["posterUrl"] = or_null(e.posterUrl);
    j["season"] = e.season;
    j["number"] = e.number;
    j["title"] = or_null(e.title);
    j["airstamp"] = e.airstamp;
    j["state"] = e.state;
    return j;
}

OJson to_json(const WantedEntry& e) {
    OJson j = OJson::object();
    j["tvmazeEpId"] = e.tvmazeEpId;
    j["showId"] = e.showId;
    j["showName"] = e.showName;
    j["season"] = e.season;
    j["number"] = e.number;
    j["title"] = or_null(e.title);
    j["airstamp"] = e.airstamp;
    j["lastSearchedAt"] = e.lastSearchedAt;
    return j;
}

OJson to_json(const HistoryEntry& e) {
    OJson j = OJson::object();
    j["ts"] = e.ts;
    j["kind"] = e.kind;
    j["road"] = or_null(e.road);
    j["indexer"] = or_null(e.indexer);
    j["title"] = or_null(e.title);
    j["state"] = or_null(e.state);
    j["activityKind"] = or_null(e.activityKind);
    j["message"] = or_null(e.message);
    j["tvmazeEpIds"] = e.tvmazeEpIds;
    return j;
}

// progress was already clamped to 0..1 by episode_downloads and is written as is.
OJson to_json(const EpisodeDownload& d) {
    OJson j = OJson::object();
    j["tvmazeEpId"] = d.tvmazeEpId;
    j["hash"] = d.hash;
    j["name"] = d.name;
    j["progress"] = d.progress;
    j["state"] = d.state;
    return j;
}

namespace {

// The episodes `st` selects (columns: episode id, show id, show name, season, number, title, air
// time, then the caller's, which `more` reads) that air within [from, last], ordered by air time,
// then show name, season and number.
template <typename Entry, typename More>
Result<std::vector<Entry>> by_air_time(Stmt& st, std::int64_t from, std::int64_t last,
                                       More more) {
    // Each entry is kept beside its parsed air time so the sort uses the instant, not the text,
    // whose differing offsets would order wrongly.
    std::vector<std::pair<std::int64_t, Entry>> found;
    while (TRY(st.step())) {
        std::string airstamp = st.col_text(6);
        auto at = parse_rfc3339(airstamp);
        // Rows whose airstamp does not parse are skipped silently; both bounds are inclusive.
        if (!at || *at < from || *at > last) continue;
        Entry e;
        e.tvmazeEpId = st.col_int(0);
        e.showId = st.col_int(1);
        e.showName = st.col_text(2);
        e.season = static_cast<std::int32_t>(st.col_int(3));
        e.number = static_cast<std::int32_t>(st.col_int(4));
        e.title = st.col_opt_text(5);
        e.airstamp = std::move(airstamp);
        // more reads the caller's columns, from index 7 on, after the shared ones are filled.
        more(st, e);
        found.emplace_back(*at, std::move(e));
    }
    // Ties in air time fall back to show name, then season and number, so episodes airing together
    // keep a fixed order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.showName, a.second.season, a.second.number) <
               std::tie(b.first, b.second.showName, b.second.season, b.second.number);
    });
    std::vector<Entry> out;
    out.reserve(found.size());
    for (auto& [at, e] : found) out.push_back(std::move(e));
    return out;
}

// The text ends with a comma and space so the caller's extra columns follow at index 7.
#define VELTRIN_EPISODE_COLUMNS                                                            \
    "SELECT e.tvmaze_ep_id, e.show_id, s.name, e.season, e.number, e.title, e.airstamp, "

}  // namespace

Result<std::vector<CalendarEntry>> calendar(Db& db, std::int64_t from, std::int64_t to) {
    // An empty or reversed range is refused before the database is touched.
    if (to <= from) return fail(AppError::other("the calendar range must end after it starts"));
    if (to - from > kCalendarMaxSeconds)
        return fail(AppError::other("the calendar range covers at most 100 days"));
    auto st = TRY(db.prepare(VELTRIN_EPISODE_COLUMNS
                             "s.poster_url, e.state FROM episodes e JOIN shows s ON "
                             "s.tvmaze_id = e.show_id WHERE e.airstamp IS NOT NULL"));
    // to - 1 turns by_air_time's inclusive upper bound into a half-open range: an episode airing
    // exactly at `to` is left out.
    return by_air_time<CalendarEntry>(st, from, to - 1, [](const Stmt& row, CalendarEntry& e) {
        e.posterUrl = row.col_opt_text(7);
        e.state = row.col_text(8);
    });
}

Result<std::vector<WantedEntry>> wanted_episodes(Db& db, std::int64_t now) {
    auto st = TRY(db.prepare(VELTRIN_EPISODE_COLUMNS
                             "e.last_searched_at FROM episodes e JOIN shows s ON "
                             "s.tvmaze_id = e.show_id WHERE e.state = 'wanted' AND "
                             "e.airstamp IS NOT NULL"));
    // The lowest int64 as lower bound keeps every aired wanted episode however old, while those
    // airing after now are left out.
    return by_air_time<WantedEntry>(
        st, std::numeric_limits<std::int64_t>::min(), now,
        [](const Stmt& row, WantedEntry& e) { e.lastSearchedAt = row.col_int(7); });
}

namespace {

struct ShowEpisode {
    std::int64_t id = 0;
    std::int32_t season = 0;
    std::int32_t number = 0;
};

// whole_show widens both matches: any ledger key under the show's prefix, and any activity entry
// of the show, count even without an episode code.
struct HistoryScope {
    std::int64_t show_id = 0;
    std::string show_name;
    std::vector<ShowEpisode> episodes;  // the episode alone, or every episode of the show
    bool whole_show = false;
};

// Season 2, episode 5 gives "S02E05"; numbers over two digits widen, as in "S01E100".
std::string episode_code(std::int32_t season, std::int32_t number) {
    return fmt::format("S{:02}E{:02}", season, number);
}

Result<std::vector<HistoryEntry>> history(Db& db, const HistoryScope& scope) {
    std::set<std::int64_t> ids;
    std::set<std::string> keys;
    const std::string name = clean_query_title(scope.show_name);
    // Each episode adds two keys, its own and its season pack's, both built from the cleaned show
    // name.
    for (const auto& e : scope.episodes) {
        ids.insert(e.id);
        keys.insert(content_key_of(fmt::format("{} {}", name, episode_code(e.season, e.number))));
        keys.insert(content_key_of(fmt::format("{} S{:02}", name, e.season)));
    }
    // Every content key of the show starts with this.
    std::string show_prefix = content_key_of(fmt::format("{} S01E01", name));
    // The cut keeps everything up to and including the last ':' of an S01E01 key, which the
    // comparison below uses as a prefix.
    show_prefix = show_prefix.substr(0, show_prefix.rfind(':') + 1);

    std::vector<HistoryEntry> out;
    std::set<std::string> titles;
    {
        // Every ledger row is read, newest first, because episode ids are stored as a text list
        // and matched in C++.
        auto st = TRY(db.prepare(
            "SELECT ts, source, indexer, title, state, COALESCE(episode_ids, ''), content_key "
            "FROM grab_ledger ORDER BY id DESC"));
        while (TRY(st.step())) {
            auto eps = split_ids(st.col_text(5));
            const std::string key = st.col_text(6);
            // A row belongs to the scope when its content key is one of the scope's, or lies under
            // the show prefix for a whole-show history, or when it lists any episode in scope.
            bool mine = keys.count(key) > 0 ||
                        (scope.whole_show && key.compare(0, show_prefix.size(), show_prefix) == 0);
            std::vector<std::int64_t> covered;
            for (auto id : eps)
                if (ids.count(id)) covered.push_back(id);
            if (!mine && covered.empty()) continue;
            HistoryEntry h;
            h.ts = st.col_int(0);
            h.kind = "grab";
            h.road = st.col_opt_text(1);
            h.indexer = st.col_opt_text(2);
            h.title = st.col_text(3);
            h.state = st.col_text(4);
            // The row keeps its full episode list, including episodes outside the scope.
            h.tvmazeEpIds = eps.empty() ? covered : eps;
            // Activity messages are later searched for the first 70 characters of each matched
            // grab title.
            titles.insert(truncate_chars(*h.title, 70));
            out.push_back(std::move(h));
        }
    }
    {
        // The show's entries, and those of no show (a dead swarm, the medic) that name one of its
        // grabs; per episode only those naming it.
        std::vector<std::string> codes;
        if (!scope.whole_show)
            for (const auto& e : scope.episodes) codes.push_back(episode_code(e.season, e.number));
        // Only the newest 2000 entries of this show or of no show are searched; older ones cannot
        // appear in a history.
        auto st = TRY(db.prepare(
            "SELECT ts, kind, message, show_id FROM activity WHERE show_id = ?1 OR show_id IS NULL "
            "ORDER BY id DESC LIMIT 2000"));
        st.bind(1, scope.show_id);
        while (TRY(st.step())) {
            std::string message = st.col_text(2);
            // A non-null show_id means the entry is this show's, since the query returns only this
            // show's entries and those of no show.
            const bool of_show = st.col_opt_int(3).has_value();
            bool mine = false;
            // Any entry quoting one of the matched grab titles counts, whether it has a show or
            // not.
            for (const auto& t : titles)
                if (!t.empty() && message.find(t) != std::string::npos) mine = true;
            // An entry of this show without a title match counts for a whole-show history, or when
            // it contains one of the episode codes, such as "S02E05" for episode 5 of season 2.
            if (of_show && !mine) {
                mine = scope.whole_show;
                for (const auto& c : codes)
                    if (message.find(c) != std::string::npos) mine = true;
            }
            if (!mine) continue;
            HistoryEntry h;
            h.ts = st.col_int(0);
            h.kind = "activity";
            h.activityKind = st.col_text(1);
            h.message = std::move(message);
            out.push_back(std::move(h));
        }
    }
    // stable_sort keeps, among equal timestamps, ledger entries before activity entries, each in
    // newest-id order.
    std::stable_sort(out.begin(), out.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.ts > b.ts; });
    // The cap applies after merging, so the newest kHistoryMax entries of both sources together
    // survive.
    if (out.size() > kHistoryMax) out.resize(kHistoryMax);
    return out;
}

Result<std::optional<std::string>> show_name(Db& db, std::int64_t show_id) {
    auto st = TRY(db.prepare("SELECT name FROM shows WHERE tvmaze_id = ?1"));
    st.bind(1, show_id);
    // No row means the show is not followed; the caller turns the empty value into an error.
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>{st.col_text(0)};
}

}  // namespace

Result<std::vector<HistoryEntry>> episode_history(Db& db, std::int64_t episode_id) {
    auto st = TRY(db.prepare(
        "SELECT e.show_id, s.name, e.season, e.number FROM episodes e JOIN shows s ON "
        "s.tvmaze_id = e.show_id WHERE e.tvmaze_ep_id = ?1"));
    st.bind(1, episode_id);
    // An unknown episode id is an error rather than an empty history.
    if (!TRY(st.step())) return fail(AppError::other("no such episode"));
    HistoryScope scope;
    scope.show_id = st.col_int(0);
    scope.show_name = st.col_text(1);
    scope.episodes.push_back({episode_id, static_cast<std::int32_t>(st.col_int(2)),
                              static_cast<std::int32_t>(st.col_int(3))});
    return history(db, scope);
}

Result<std::vector<HistoryEntry>> show_history(Db& db, std::int64_t show_id) {
    auto name = TRY(show_name(db, show_id));
    if (!name) return fail(AppError::other("show not followed"));
    HistoryScope scope;
    scope.show_id = show_id;
    scope.show_name = *name;
    scope.whole_show = true;
    // Every episode of the show is listed, so ledger rows naming any of them by id match.
    auto st = TRY(db.prepare("SELECT tvmaze_ep_id, season, number FROM episodes WHERE show_id = ?1"));
    st.bind(1, show_id);
    while (TRY(st.step()))
        scope.episodes.push_back({st.col_int(0), static_cast<std::int32_t>(st.col_int(1)),
                                  static_cast<std::int32_t>(st.col_int(2))});
    return history(db, scope);
}

Result<std::vector<EpisodeDownload>> episode_downloads(Db& db, std::int64_t show_id,
                                                       const std::vector<QbitTorrent>& torrents) {
    std::map<std::string, const QbitTorrent*> by_hash;
    std::map<std::string, const QbitTorrent*> by_name;
    for (const auto& t : torrents) {
        // emplace keeps the first torrent for a repeated hash or name; a torrent whose hash does
        // not normalise is reachable only by name.
        if (auto h = normalize_info_hash(t.hash)) by_hash.emplace(*h, &t);
        by_name.emplace(normalize_name(t.name), &t);
    }
    // The info hashes of the ledger rows made for each episode, newest first.
    std::map<std::int64_t, std::vector<std::string>> hashes;
    {
        auto st = TRY(db.prepare(
            "SELECT info_hash, episode_ids FROM grab_ledger WHERE info_hash IS NOT NULL AND "
            "episode_ids IS NOT NULL ORDER BY id DESC"));
        while (TRY(st.step())) {
            auto h = normalize_info_hash(st.col_text(0));
            if (!h) continue;
            // ORDER BY id DESC makes each episode's list newest first, so the newest grab still in
            // qBittorrent wins below.
            for (auto id : split_ids(st.col_text(1))) hashes[id].push_back(*h);
        }
    }
    auto st = TRY(db.prepare(
        "SELECT tvmaze_ep_id, grabbed_title FROM episodes WHERE show_id = ?1 AND state IN "
        "('grabbed', 'downloaded') ORDER BY season, number"));
    st.bind(1, show_id);
    std::vector<EpisodeDownload> out;
    while (TRY(st.step())) {
        const std::int64_t id = st.col_int(0);
        const QbitTorrent* found = nullptr;
        if (auto it = hashes.find(id); it != hashes.end())
            for (const auto& h : it->second)
                if (auto t = by_hash.find(h); t != by_hash.end() && !found) found = t->second;
        // Without a hash match, the episode's grabbed_title is normalised like the torrent names
        // and looked up.
        if (!found)
            if (auto title = st.col_opt_text(1))
                if (auto t = by_name.find(normalize_name(*title)); t != by_name.end())
                    found = t->second;
        // Episodes with no torrent in the list are left out, not reported as missing.
        if (!found) continue;
        EpisodeDownload d;
        d.tvmazeEpId = id;
        d.hash = found->hash;
        d.name = found->name;
        // Progress is clamped into 0..1 before it is reported.
        d.progress = std::clamp(found->progress, 0.0, 1.0);
        d.state = found->state;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace veltrin
