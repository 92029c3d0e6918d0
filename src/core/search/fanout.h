#pragma once
// The aggregated search: one text sent to every enabled indexer at once, the answers pooled,
// parsed, scored, folded into distinct releases and sorted best first.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/app.h"
#include "core/search/prowlarr.h"
#include "core/search/rank.h"

namespace veltrin {

struct SearchRequest {
    std::string query;
    SearchKind kind = SearchKind::All;
    std::optional<std::vector<std::int32_t>> indexer_ids;  // none or empty: every enabled indexer
};

// What all answers of one search may hold together. A hundred releases of an honest indexer take
// well under a megabyte, so this leaves room for dozens of indexers while a broken or hostile
// Prowlarr cannot fill the memory: the answers that arrive after it is spent are cut, keeping the
// releases read before the cut, and their reports say so.
inline constexpr std::size_t kSearchAnswerBytes = 64u << 20;

// The search module's state in an application: how long one indexer may take (the indexer list
// as well), and how much all answers of a search may hold.
struct SearchLimits {
    Millis indexer_limit{15'000};
    std::size_t answer_bytes = kSearchAnswerBytes;
};

// What a search tells while it runs: once when the indexer list is read (no indexer finished yet),
// then each time an indexer finishes. `so_far` holds the finished indexers' reports and their
// releases ranked and folded together, as the final outcome would hold them.
struct SearchUpdate {
    const SearchOutcome& so_far;
    const std::vector<IndexerOutcome>& waiting;  // id and name of the indexers still asked
    const IndexerOutcome* finished;              // the one that just answered; null at first
};
using OnSearchUpdate = std::function<void(const SearchUpdate&)>;

// The full search against one client: the indexer list and each indexer's request are abandoned
// at the limit; `stop` (the application's shutdown, or the user's Stop) cancels them all. Once
// stopped, the search answers what had arrived; the indexers cut short are reported `stopped`.
// `on_update`, when given, is called one call at a time (the first on the calling thread, the
// others on a helper thread) and never after the search has returned.
Result<SearchOutcome> aggregated_search(const ProwlarrClient& client, const SearchRequest& req,
                                        const SearchLimits& limits, const CancelToken& stop = {},
                                        const OnSearchUpdate& on_update = {});

// The search as the rest of the program calls it: settings copied from the application state,
// its HTTP client and its limits (SearchLimits).
Result<SearchOutcome> aggregated_search(AppState& app, const SearchRequest& req);
// The same, stopped by `stop` as well as by the shutdown (`stop` should be its child).
Result<SearchOutcome> aggregated_search(AppState& app, const SearchRequest& req,
                                        const CancelToken& stop, const OnSearchUpdate& on_update);

}  // namespace veltrin
