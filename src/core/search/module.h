#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// Release search and indexer management: `search`, `list_indexers`, `indexer_defs`,
// `add_indexer`, `toggle_indexer`, `remove_indexer`.
Module search_module();

}  // namespace veltrin
