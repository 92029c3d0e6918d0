#pragma once
// What the Shows screen reads across shows: the calendar of a time window, the aired episodes
// still wanted, the history of what was grabbed for an episode or a show, and the downloads of
// grabbed episodes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/downloads/qbit.h"
#include "core/kernel/app.h"
#include "core/kernel/db.h"

namespace veltrin {

struct CalendarEntry {
    std::int64_t tvmazeEpId = 0;
    std::int64_t showId = 0;
    std::string showName;
    std::optional<std::string> posterUrl;
    std::int32_t season = 0;
    std::int32_t number = 0;
    std::optional<std::string> title;
    std::string airstamp;
    std::string state;
};
OJson to_json(const CalendarEntry& e);

inline constexpr std::int64_t kCalendarMaxSeconds = 100 * 86'400;

// Every episode of a followed show airing in [from, to) (by its parsed air time), by air time,
// then show name. "the calendar range must end after it starts" when to <= from, "the calendar
// range covers at most 100 days" past that.
Result<std::vector<CalendarEntry>> calendar(Db& db, std::int64_t from, std::int64_t to);

struct WantedEntry {
    std::int64_t tvmazeEpId = 0;
    std::int64_t showId = 0;
    std::string showName;
    std::int32_t season = 0;
    std::int32_t number = 0;
    std::optional<std::string> title;
    std::string airstamp;
    std::int64_t lastSearchedAt = 0;
};
OJson to_json(const WantedEntry& e);

// Every "wanted" episode that has aired by `now`, oldest first (then show name, season, number).
Result<std::vector<WantedEntry>> wanted_episodes(Db& db, std::int64_t now);

// One line of an episode's or a show's history: a grab of the ledger, or an activity entry.
struct HistoryEntry {
    std::int64_t ts = 0;
    std::string kind;                  // "grab" or "activity"
    std::optional<std::string> road;   // who grabbed: search, episode, wanted, scheduler, ...
    std::optional<std::string> indexer;
    std::optional<std::string> title;  // the release
    std::optional<std::string> state;  // sending, grabbed, completed, stalled
    std::optional<std::string> activityKind;
    std::optional<std::string> message;
    std::vector<std::int64_t> tvmazeEpIds;
};
OJson to_json(const HistoryEntry& e);

inline constexpr std::size_t kHistoryMax = 200;

// Newest first, at most kHistoryMax. An episode's grabs are the ledger rows made for it or whose
// content is it (or its season's pack); its activity, the show's entries that name it and the
// entries about one of those grabs. A show's: the rows for any of its episodes or of its name,
// and its entries. "show not followed" / "no such episode" for unknown ids.
Result<std::vector<HistoryEntry>> episode_history(Db& db, std::int64_t episode_id);
Result<std::vector<HistoryEntry>> show_history(Db& db, std::int64_t show_id);

struct EpisodeDownload {
    std::int64_t tvmazeEpId = 0;
    std::string hash;
    std::string name;
    double progress = 0;
    std::string state;
};
OJson to_json(const EpisodeDownload& d);

// The show's "grabbed" and "downloaded" episodes matched to a torrent of `torrents`: by the info
// hash of a ledger row made for the episode, else by the normalised name of its grabbed title.
Result<std::vector<EpisodeDownload>> episode_downloads(Db& db, std::int64_t show_id,
                                                       const std::vector<QbitTorrent>& torrents);

}  // namespace veltrin
