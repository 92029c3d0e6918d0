#pragma once
// The one road by which a release reaches qBittorrent, and the grab ledger that the agent-side
// callers keep so that the same content is not grabbed twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kernel/app.h"
#include "core/kernel/config.h"
#include "core/kernel/db.h"
#include "core/net/http.h"

namespace veltrin {

struct GrabRequest {
    std::string title;
    std::optional<std::string> magnet_url;    // preferred when present and not empty
    std::optional<std::string> download_url;  // Prowlarr's download address
    std::optional<std::string> save_path;     // absent or empty: qBittorrent's default
    // The caller's deadline. Everything before the add (the category, the login, the download
    // address) stops with it, and a grab whose token has run out is not sent. The add itself is
    // never cut off half-way: once it is on its way, its answer decides.
    std::optional<CancelToken> cancel = std::nullopt;
};

struct GrabResult {
    bool ok = true;
    std::string detail;  // "Sent to qBittorrent: {title}"
};
OJson to_json(const GrabResult& r);

// Sends one release to qBittorrent with the configured category, start state and seeding limit.
// Records nothing. A grab whose token stops it before the add fails with "the deadline passed
// before the release was sent to qBittorrent" (or "stopped before ..." when cancelled), and
// nothing reached qBittorrent.
Result<GrabResult> send_release(const GrabRequest& req, AppState& app);

// What a download address turned out to be: a magnet link or the bytes of a torrent file.
struct TorrentSource {
    std::optional<std::string> magnet;
    std::string torrent_file;
};

inline constexpr std::size_t kMaxTorrentBytes = 20u << 20;
inline constexpr int kMaxRedirects = 10;

// Resolves a download address (or a magnet link that is really an http(s) address). Only http and
// https are fetched; redirects are followed here, at most kMaxRedirects; the Prowlarr API key goes
// only to Prowlarr's own origin and is dropped once a redirect leaves it; a redirect to "magnet:"
// gives that link. Bodies are capped at kMaxTorrentBytes. The token stops the fetch in flight.
Result<TorrentSource> resolve_download(const HttpClient& http, const Config& config,
                                       const std::string& address, const CancelToken& cancel = {});

// The name an uploaded torrent file gets: at most 120 characters of the title, letters, digits and
// " .-_[]()" kept, everything else "_", then ".torrent".
std::string torrent_file_name(std::string_view title);

// "tv:show name:s01e05", "tv:show name:s02pack", "item:movie title:2019" or "item:words".
std::string content_key_of(std::string_view release_name);

// Inserts one ledger row in state 'grabbed' at `now` (Unix seconds; negative becomes 0).
Status record_grab(Db& db, std::int64_t now, const std::string& content_key,
                   std::optional<std::int64_t> brief_id, const std::string& title,
                   const std::optional<std::string>& info_hash, std::int64_t size);

// Rows with the key that are 'grabbed' or 'completed'; 'stalled' rows do not count.
Result<std::int64_t> count_grabbed(Db& db, const std::string& content_key);

}  // namespace veltrin
