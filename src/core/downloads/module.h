#pragma once
#include "core/kernel/module.h"

namespace veltrin {

// Downloads: grabbing, the grab ledger, the downloads view, torrent actions and the connection
// test (`grab`, `downloads`, `torrent_action`, `torrent_details`, `test_connections`).
Module downloads_module();

}  // namespace veltrin
