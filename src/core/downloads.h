#pragma once
// The downloads view, torrent actions, grabbing from the search screen and the connection test.
#include <optional>
#include <string>

#include "core/app.h"
#include "core/commands.h"
#include "core/json.h"

namespace veltrin {

// {"torrents": [...], "transfer": {...} | null}; only the torrent list can fail the call.
Result<OJson> list_downloads(AppState& app, bool all);

// {"prowlarrOk", "prowlarrDetail", "qbitOk", "qbitDetail"}; never fails.
OJson test_connections(AppState& app);

// The save folder of a kind: "tv" -> savePathTv, "movie" -> savePathMovies, else none.
std::optional<std::string> save_path_for_kind(const Config& config, const std::string& kind);

// grab, downloads, torrent_action, test_connections.
void register_download_commands(CommandTable& table);

}  // namespace veltrin
