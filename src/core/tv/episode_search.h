#pragma once
// Episode search: which wanted episodes are due, the searches for them (a season pack first when
// four or more of a season are due) and the choice of one release by the show's quality profile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/kernel/app.h"
#include "core/kernel/config.h"
#include "core/search/rank.h"
#include "core/tv/follows.h"

namespace veltrin {

// The TV module's timings; tests shorten them (AppState::module_state<TvTimings>()).
struct TvTimings {
    Millis search_pause{2'000};        // after every episode search
    Millis first_cycle_delay{20'000};  // from start to the first scheduled cycle
    Millis minute{60'000};             // the unit of schedulerMinutes
};

// One planned grab; to_json writes the keys in this order.
struct EpisodePick {
    std::int64_t showId = 0;
    std::string showName;
    std::int32_t season = 0;
    std::vector<std::int32_t> episodes;  // ascending
    std::vector<std::int64_t> epIds;     // same order
    std::string title;
    std::optional<std::string> indexer;
    std::int64_t size = 0;
    std::optional<std::int32_t> seeders;
    bool isPack = false;
    std::optional<std::string> magnetUrl;
    std::optional<std::string> downloadUrl;
};
OJson to_json(const EpisodePick& p);

// A ranked release as the pick of a show's season: the show, the release's name, indexer, size,
// seeders and links; the episodes are the caller's to fill.
EpisodePick pick_from(const ShowSummary& show, std::int32_t season, const RankedRelease& r,
                      bool pack);

// The show name as search text: "!(),.:?" become spaces, "&" becomes " and ", apostrophes
// (' and U+2019) go, and white space collapses.
std::string clean_query_title(std::string_view name);

// The show's profile: its quality_json when that reads as a profile, else the settings' default.
QualityProfile profile_for(const ShowSummary& show, const Config& config);

inline constexpr std::int64_t kRecentAirSeconds = 608'400;  // 7 days and 1 hour
inline constexpr std::int64_t kResearchSeconds = 43'200;    // 12 hours

// An episode is due: "wanted", aired (a valid air time not later than now), and forced, aired
// less than 7 days 1 hour ago, or last searched more than 12 hours ago.
bool is_due(const EpisodeRow& e, std::int64_t now, bool force);

// The index of the best release for season `season`: episode mode for `episode`, pack mode when
// it is absent. `multiplier` scales the size cap. Equal values go to the later release.
std::optional<std::size_t> choose_best(const std::vector<RankedRelease>& releases,
                                       const QualityProfile& profile, std::int32_t season,
                                       std::optional<std::int32_t> episode,
                                       std::int64_t multiplier);

// Runs one search for the planner. The program's is the aggregated search (kind tv, every enabled
// indexer); benchmarks and tests may put another in.
using EpisodeSearcher = std::function<Result<std::vector<RankedRelease>>(const std::string&)>;
EpisodeSearcher aggregated_episode_search(AppState& app);

struct ShowPlan {
    std::vector<EpisodePick> picks;
    std::vector<std::int64_t> searched;  // ids of the due episodes a search looked for
};

// Plans the grabs of one show. Searches run one after another, each followed by the pause of
// TvTimings. The first search error ends the plan with that error.
Result<ShowPlan> plan_show_grabs(AppState& app, const ShowSummary& show, bool force,
                                 const EpisodeSearcher& search);
Result<ShowPlan> plan_show_grabs(AppState& app, const ShowSummary& show, bool force);

}  // namespace veltrin
