#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// Release search and indexer management: `search`, `stop_search`, `list_indexers`,
// `indexer_defs`, `add_indexer`, `toggle_indexer`, `remove_indexer`.
Module search_module();

// Sent while a search given a `searchId` runs: once with every indexer waiting, then as indexers
// finish. {"searchId", "waiting": [{"id", "name"}], "indexer": the finished one's report or null,
// "result": the search result so far (the finished indexers' releases ranked and folded)}.
inline constexpr const char* kSearchProgressEvent = "search-progress";

}  // namespace veltrin
