#pragma once
// The one road by which a release reaches qBittorrent, and the grab ledger in which every road
// records what it sent, so that the same content is not grabbed twice.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/downloads/qbit.h"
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

// A release made ready to send: its source resolved (a download address fetched) and its info
// hash read from the magnet link or the torrent file when it has one.
struct PreparedGrab {
    std::string title;
    AddTorrent add;
    std::optional<std::string> info_hash;  // 40 lower-case hex digits
    std::optional<CancelToken> cancel;     // the request's deadline, up to the add
};
Result<PreparedGrab> prepare_release(const GrabRequest& req, AppState& app);
// Sends a prepared release (category, seeding limit, start state from the settings).
Result<GrabResult> send_prepared(PreparedGrab prepared, AppState& app);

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

// Who sent a release: "search", "episode", "scheduler", "chat", "brief", "proposal", "medic".
// Rows written before sources were recorded have none.
struct LedgerEntry {
    std::string source;
    std::string content_key;
    std::optional<std::int64_t> brief_id;
    std::string title;  // the full release name
    std::optional<std::string> info_hash;
    std::int64_t size = 0;  // 0: unknown
    std::vector<std::int64_t> episode_ids;
    std::optional<std::int64_t> proposal_id;
    std::optional<std::string> indexer;  // where the release was found, when known
};

// A ledger row. States: 'sending' (written and committed before the add; settled against
// qBittorrent's list when the process that wrote it is gone), 'grabbed', 'completed', 'stalled'.
struct LedgerRow : LedgerEntry {
    std::int64_t id = 0;
    std::string state;
};

// "1,2,3" and back; parts that are not numbers are skipped.
std::string join_ids(const std::vector<std::int64_t>& ids);
std::vector<std::int64_t> split_ids(std::string_view text);

// Inserts one ledger row in `state` at `now` (Unix seconds; negative becomes 0); its id.
Result<std::int64_t> insert_ledger_row(Db& db, std::int64_t now, const LedgerEntry& entry,
                                       std::string_view state);

// Inserts one ledger row in state 'grabbed' at `now` (Unix seconds; negative becomes 0).
Status record_grab(Db& db, std::int64_t now, const std::string& content_key,
                   std::optional<std::int64_t> brief_id, const std::string& title,
                   const std::optional<std::string>& info_hash, std::int64_t size);

// Rows with the key that are 'sending', 'grabbed' or 'completed'; 'stalled' rows do not count.
Result<std::int64_t> count_grabbed(Db& db, const std::string& content_key);

// The rows in a state, oldest first.
Result<std::vector<LedgerRow>> ledger_rows(Db& db, std::string_view state);

// What qBittorrent holds: info hashes (lower case) and normalised names.
struct HeldTorrents {
    std::set<std::string> hashes;
    std::set<std::string> names;
    bool holds(const std::optional<std::string>& info_hash, std::string_view title) const;
};
HeldTorrents held_from(const std::vector<QbitTorrent>& torrents);
// qBittorrent's list, every category; nullopt when it cannot be reached.
std::optional<HeldTorrents> held_torrents(AppState& app);

// Whether this release is already grabbed: the ledger (its content key in a live state, or its
// info hash or full title in any row) or qBittorrent's list (by hash, then normalised name).
// A ledger that cannot be read is an error.
Result<bool> already_have(Db& db, const std::optional<HeldTorrents>& held,
                          const std::string& content_key,
                          const std::optional<std::string>& info_hash, std::string_view title);

// Called in the transaction that settles a ledger row: `grabbed` true when the row became
// 'grabbed', false when it was cleared. Modules above the ledger keep their own records with it.
using LedgerHook = std::function<Status(Db&, const LedgerRow&, bool grabbed, std::int64_t now)>;

// The rows and proposals that a grab of this process has in flight, which settling leaves alone.
struct LedgerState {
    std::mutex mu;
    std::set<std::int64_t> rows;
    std::set<std::int64_t> proposals;
    std::vector<LedgerHook> hooks;
};
void add_ledger_hook(AppState& app, LedgerHook hook);
bool proposal_in_flight(AppState& app, std::int64_t proposal_id);
// Marks a proposal as being approved by this process (false: it already is).
bool claim_proposal_flight(AppState& app, std::int64_t proposal_id);
void end_proposal_flight(AppState& app, std::int64_t proposal_id);

// Grabs a release and records it: the release is prepared, a 'sending' row is written and
// committed, the release is sent, and the row becomes 'grabbed' together with what
// `on_grabbed` writes (one transaction, tried twice). A send that failed removes the row. When the
// row cannot be written nothing is sent. When the final write fails twice the row stays
// 'sending' for the next settling, and the failure is logged and reported on the console.
Result<GrabResult> grab_recorded(AppState& app, const GrabRequest& req, LedgerEntry entry,
                                 const std::function<Status(Db&)>& on_grabbed = {});

// Settles 'sending' rows left by a process that stopped mid-grab against qBittorrent's list: a
// row whose torrent is there (by hash, then normalised name) becomes 'grabbed', any other is
// removed; the hooks run with each. Without qBittorrent nothing changes. The number settled.
std::size_t settle_ledger(AppState& app);

}  // namespace veltrin
