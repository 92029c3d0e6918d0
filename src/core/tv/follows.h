#pragma once
// Followed shows and their episodes: storing what TVmaze answers, the episode state machine,
// and the records the Shows screen reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kernel/app.h"
#include "core/kernel/db.h"
#include "core/tv/tvmaze.h"

namespace veltrin {

// The life of an episode.
enum class EpisodeState { Upcoming, Wanted, Grabbed, Downloaded, Ignored };
std::string_view to_string(EpisodeState s);
// The five words as stored; nullopt for anything else.
std::optional<EpisodeState> episode_state_from(std::string_view text);

// What a follow watches for: which episodes become "wanted".
enum class MonitorChoice { All, Future, Missing, FirstSeason, LatestSeason, None };
std::string_view to_string(MonitorChoice m);
// "all", "future", "missing", "first-season", "latest-season", "none"; nullopt for anything else.
std::optional<MonitorChoice> monitor_choice_from(std::string_view text);

struct Monitoring {
    MonitorChoice choice = MonitorChoice::All;
    // first-season: that season; latest-season: that season and the ones after it.
    std::optional<std::int32_t> season;
    // Whether an episode of `season` becomes "wanted" once it airs.
    bool watches(std::int32_t episode_season) const;
    // Whether the episodes that aired before the follow are wanted too.
    bool wants_aired() const;
};

struct ShowSummary {
    std::int64_t tvmazeId = 0;
    std::string name;
    std::string status;
    std::optional<std::string> posterUrl;
    std::optional<std::string> premiered;
    std::optional<std::string> ended;
    std::optional<std::string> network;
    std::optional<std::string> imdbId;
    std::int64_t followedAt = 0;
    std::int64_t refreshedAt = 0;
    std::optional<std::string> qualityJson;
    std::optional<std::string> savePathOverride;
    bool backfill = true;
    std::int64_t total = 0;  // neither "ignored" nor "upcoming"
    std::int64_t downloaded = 0;
    std::int64_t grabbed = 0;
    std::int64_t wanted = 0;
    std::optional<std::string> nextAirstamp;  // the earliest of the upcoming episodes
    Monitoring monitor;
};

struct EpisodeRow {
    std::int64_t tvmazeEpId = 0;
    std::int64_t showId = 0;
    std::int32_t season = 0;
    std::int32_t number = 0;
    std::optional<std::string> title;
    std::optional<std::string> airstamp;
    std::string state;
    std::optional<std::string> grabbedTitle;
    std::int64_t lastSearchedAt = 0;
};

struct ShowSearchResult {
    std::int64_t id = 0;
    std::string name;
    std::string status;
    std::optional<std::string> premiered;
    std::optional<std::string> ended;
    std::optional<std::string> network;
    std::optional<std::string> poster;
    std::vector<std::string> genres;
    std::optional<std::string> summary;
    bool followed = false;
};

OJson to_json(const ShowSummary& s);
OJson to_json(const EpisodeRow& e);
OJson to_json(const ShowSearchResult& r);

// Whether a TVmaze episode is kept: numbered, and of type "regular" (or without a type).
bool is_regular_episode(const TvmEpisode& e);

// The state a newly seen episode starts in. `initial_follow`: stored by a follow (then aired
// episodes are "wanted" only with backfill, when the monitoring wants aired episodes of their
// season and, given a season list, in one of its seasons). Otherwise an aired episode is "wanted"
// when the monitoring watches its season, else "ignored".
EpisodeState initial_state(const TvmEpisode& e, std::int64_t now, bool initial_follow,
                           bool backfill, const std::optional<std::vector<std::int32_t>>& seasons,
                           const Monitoring& monitor = {});

// The monitoring a follow with this choice sets up for the show: the first or latest season of
// its regular episodes for those two choices.
Monitoring monitoring_for(MonitorChoice choice, const TvmShow& show);

// Stores the show and its regular episodes (insert, or update of TVmaze's values; an "upcoming"
// episode already stored becomes "wanted" once it has aired, or "ignored" when the show's
// monitoring does not watch its season; no other state changes). `monitor`, when given, is stored
// with the show (a follow); otherwise the show's own is used. Statements run in one transaction: a
// failure ends the store with the database error and writes nothing. The caller holds the
// database lock.
Status store_show(Db& db, std::int64_t now, const TvmShow& show, bool backfill,
                  const std::optional<std::vector<std::int32_t>>& seasons, bool initial_follow,
                  const std::optional<Monitoring>& monitor = std::nullopt);

// Fetches the show from TVmaze (no lock held), then stores it as a refresh.
Status refresh_show(AppState& app, std::int64_t show_id);

// Every followed show with its counts, by name (ASCII letters folded).
Result<std::vector<ShowSummary>> list_shows(Db& db);
// One followed show, or nullopt.
Result<std::optional<ShowSummary>> find_show(Db& db, std::int64_t show_id);
// The show's episodes by season, then number.
Result<std::vector<EpisodeRow>> list_episodes(Db& db, std::int64_t show_id);
// Only its "wanted" episodes, in the same order.
Result<std::vector<EpisodeRow>> list_wanted_episodes(Db& db, std::int64_t show_id);
// How many episodes of one season are stored.
Result<std::int64_t> count_season_episodes(Db& db, std::int64_t show_id, std::int32_t season);

// The TVmaze client of the application: its HTTP client, the base address in force and its
// shutdown.
TvmazeClient tvmaze_client(AppState& app);

// The operations behind the commands.
Result<std::vector<ShowSearchResult>> search_tvmaze(AppState& app, std::string_view query);
// Follows a show. Without a choice, backfill picks "all" or "future". With "missing", an aired
// episode that qBittorrent or the ledger already has starts "grabbed" with that release's name.
Result<ShowSummary> follow_show(AppState& app, std::int64_t show_id, bool backfill,
                                const std::optional<std::vector<std::int32_t>>& seasons,
                                std::optional<MonitorChoice> choice = std::nullopt);
// Changes what a followed show watches for, from now on; "show not followed" for another id.
Status set_show_monitor(AppState& app, std::int64_t show_id, MonitorChoice choice);
Status unfollow_show(Db& db, std::int64_t show_id);
// "invalid episode state {}" for anything but "wanted", "ignored", "downloaded", "grabbed".
Status set_episode_state(Db& db, std::int64_t now, std::int64_t episode_id,
                         std::string_view new_state,
                         const std::optional<std::string>& grabbed_title);
Status set_show_options(Db& db, std::int64_t show_id, const std::optional<std::string>& quality,
                        const std::optional<std::string>& save_path);

}  // namespace veltrin
