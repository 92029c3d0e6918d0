#pragma once
// The user's own searches for episodes: a search for one episode or a whole season from the show
// panel, the grab of a release chosen there, and "search now" for wanted episodes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kernel/app.h"
#include "core/search/rank.h"

namespace veltrin {

// The search for "{show} S02E05", or "{show} S02" without an episode: the ranked outcome, as the
// search command answers it. "show not followed" for another id.
Result<SearchOutcome> search_episode(AppState& app, std::int64_t show_id, std::int32_t season,
                                     std::optional<std::int32_t> number);

struct EpisodeGrabRequest {
    std::int64_t show_id = 0;
    std::int32_t season = 0;
    std::optional<std::int32_t> number;  // absent: a season pack
    std::string title;
    std::optional<std::string> magnet_url;
    std::optional<std::string> download_url;
    std::int64_t size = 0;
    std::optional<std::string> indexer;
};

struct EpisodeGrabResult {
    bool ok = true;
    std::string detail;
    std::vector<std::int64_t> tvmazeEpIds;  // the episodes marked "grabbed"
};
OJson to_json(const EpisodeGrabResult& r);

// Grabs a release chosen for an episode (or, without a number, for every aired episode of the
// season still "wanted") through the ledger, and marks them "grabbed" with its title. A release
// qBittorrent or the ledger already has is not sent again; its episodes are marked all the same.
// "show not followed", "no such episode", or the grab's error.
Result<EpisodeGrabResult> grab_episode(AppState& app, const EpisodeGrabRequest& req);

struct WantedSearch {
    std::int64_t tvmazeEpId = 0;
    std::optional<std::string> grabbedTitle;  // null: nothing matched, or an error
    std::optional<std::string> error;
};
OJson to_json(const WantedSearch& w);

inline constexpr std::size_t kSearchWantedMax = 100;

// For each episode in turn: when still "wanted", searches "{show} S02E05", chooses a release by
// the show's quality profile and grabs it (road "wanted"). Searches are spaced by the TV
// module's pause; an episode that an earlier grab of the same call covered is not searched again.
std::vector<WantedSearch> search_wanted(AppState& app, const std::vector<std::int64_t>& episode_ids);

}  // namespace veltrin
