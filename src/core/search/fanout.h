#pragma once
// The aggregated search: one text sent to every enabled indexer at once, the answers pooled,
// parsed, scored, folded into distinct releases and sorted best first.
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

// The search module's state in an application: how long one indexer may take.
struct SearchLimits {
    Millis indexer_limit{15'000};
};

// The full search against one client: each indexer's request is abandoned at `limit`; `stop`
// (for example the application's shutdown) cancels them all.
Result<SearchOutcome> aggregated_search(const ProwlarrClient& client, const SearchRequest& req,
                                        Millis limit, const CancelToken& stop = {});

// The search as the rest of the program calls it: settings copied from the application state,
// its HTTP client and its per-indexer limit (SearchLimits).
Result<SearchOutcome> aggregated_search(AppState& app, const SearchRequest& req);

}  // namespace veltrin
