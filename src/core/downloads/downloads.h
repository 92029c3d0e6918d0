#pragma once
// The downloads view, torrent actions, grabbing from the search screen and the connection test.
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/downloads/qbit.h"
#include "core/kernel/app.h"
#include "core/search/rank.h"

namespace veltrin {

// {"torrents": [...], "transfer": {...} | null}; only the torrent list can fail the call.
Result<OJson> list_downloads(AppState& app, bool all);

// {"prowlarrOk", "prowlarrDetail", "qbitOk", "qbitDetail"} for the settings in force; never
// fails.
OJson test_connections(AppState& app);
// The same for settings not saved yet. qBittorrent is asked with a login of its own (a fresh
// cookie store), so a working session cannot vouch for credentials that do not work.
OJson test_connections(AppState& app, const Config& cfg);

// Puts every torrent of category `from` into category `to` (created when missing; "" leaves them
// without one). The number of torrents moved. An empty `from` is refused: it would name every
// torrent without a category, not only ours.
Result<std::int64_t> move_category(AppState& app, const std::string& from, const std::string& to);

// The save folder of a kind: Tv -> savePathTv, Movie -> savePathMovies, else none.
std::optional<std::string> save_path_for_kind(const Config& config, ReleaseKind kind);

// The application's qBittorrent session (refused logins, API versions), shared by its clients.
std::shared_ptr<QbitSession> qbit_session(AppState& app);
// A qBittorrent client on the application's HTTP client, clock and qBittorrent session.
QbitClient qbit_client(AppState& app, const Config& config);

}  // namespace veltrin
