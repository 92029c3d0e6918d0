#pragma once
// The qBittorrent Web API (v2) client: addressing with Referer, the cookie login with one
// re-login, both API generations of the stop/start actions, the torrent and transfer records.
// A cheap value built anew for every operation; the login cookie lives in the shared HttpClient,
// in the cookie store of qBittorrent's origin (no other server ever receives it). The errors of
// its calls concern qBittorrent (AppError::Service::Qbit).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/kernel/config.h"
#include "core/net/http.h"

namespace veltrin {

// One torrent under qBittorrent's own keys; to_json writes the 15 keys in this order.
struct QbitTorrent {
    std::string hash;
    std::string name;
    std::int64_t size = 0;
    double progress = 0;
    std::int64_t dlspeed = 0;
    std::int64_t upspeed = 0;
    std::int64_t eta = 0;
    std::string state;
    std::string category;
    std::string save_path;
    std::int64_t added_on = 0;
    std::int64_t num_seeds = 0;
    std::int64_t num_leechs = 0;
    double ratio = 0;
    std::string content_path;
    bool operator==(const QbitTorrent&) const = default;
};

struct TransferInfo {
    std::int64_t dl_info_speed = 0;
    std::int64_t up_info_speed = 0;
    std::int64_t dl_info_data = 0;
    std::int64_t up_info_data = 0;
    bool operator==(const TransferInfo&) const = default;
};

OJson to_json(const QbitTorrent& t);
OJson to_json(const TransferInfo& t);

// One torrent's details, from torrents/properties, torrents/trackers and torrents/files, each
// record under qBittorrent's own keys.
struct QbitProperties {
    std::string save_path;
    std::int64_t total_size = 0;
    std::int64_t total_downloaded = 0;
    std::int64_t total_uploaded = 0;
    std::int64_t peers = 0;
    std::int64_t peers_total = 0;
    std::int64_t seeds = 0;
    std::int64_t seeds_total = 0;
    std::int64_t addition_date = 0;
    std::int64_t completion_date = -1;  // -1 while incomplete
    double share_ratio = 0;
    std::string comment;
};

struct QbitTracker {
    std::string url;
    std::int64_t status = 0;  // 0 disabled, 1 not contacted, 2 working, 3 updating, 4 not working
    std::int64_t num_peers = 0;
    std::int64_t num_seeds = 0;
    std::int64_t num_leeches = 0;
    std::string msg;
};

struct QbitFile {
    std::string name;
    std::int64_t size = 0;
    double progress = 0;
    std::int64_t priority = 0;
};

struct TorrentDetails {
    std::string hash;
    QbitProperties properties;
    std::vector<QbitTracker> trackers;
    std::vector<QbitFile> files;
};

// {"hash", "properties", "trackers", "files"}.
OJson to_json(const TorrentDetails& d);
// The three answers of one torrent decoded; any of them undecodable is the decode error.
Result<TorrentDetails> torrent_details_from_json(const std::string& hash, const Json& properties,
                                                 const Json& trackers, const Json& files);

// A torrent's hash as qBittorrent names it: 40 (v1) or 64 (v2) hexadecimal digits. Anything else
// is refused before it reaches qBittorrent, where "all" or "a|b" would name other torrents.
bool is_torrent_hash(std::string_view text);
Status check_torrent_hash(std::string_view text);

// Decoding: a missing required key or a value of the wrong type fails with a text naming it.
Result<QbitTorrent> torrent_from_json(const Json& j);
Result<std::vector<QbitTorrent>> torrents_from_json(const Json& j);
Result<TransferInfo> transfer_from_json(const Json& j);

// What an add request carries. Exactly one of magnet / torrent_file is used (magnet first).
struct AddTorrent {
    std::optional<std::string> magnet;
    std::optional<std::string> torrent_file;  // the .torrent bytes
    std::string file_name;                    // for torrent_file
    std::optional<std::string> save_path;
    std::optional<std::string> category;
    bool paused = false;
    std::optional<double> ratio_limit;
};

// The multipart parts of an add request, in the order qBittorrent receives them.
std::vector<MultipartPart> add_torrent_parts(const AddTorrent& add);

// "1", "1.5", "0": the shortest decimal text of a number.
std::string shortest_decimal(double v);

// Compares Web API versions such as "2.8.19" and "2.11"; missing parts count as 0.
// Negative, zero or positive like strcmp. Non-numeric parts compare as 0.
int compare_api_versions(std::string_view a, std::string_view b);

// What the page may ask of one torrent: "stop", "start", "delete" or "deleteWithFiles".
enum class TorrentAction { Stop, Start, Delete, DeleteWithFiles };
// Anything else is "unknown action {}".
Result<TorrentAction> torrent_action_from(std::string_view text);

// What the otherwise stateless client remembers between calls: refused logins and API versions.
// One per application; clients built for single operations share it.
struct QbitSession {
    std::mutex mu;
    std::map<std::string, std::int64_t> refused_at;   // server, user, password digest -> when
    std::map<std::string, std::string> api_versions;  // server, user -> webapiVersion
    void forget();
};

class QbitClient {
  public:
    // Never fails. Without a session the client remembers nothing past itself. `now` gives Unix
    // seconds (AppState::clock in the program; tests inject time).
    QbitClient(const Config& config, HttpClient http, std::shared_ptr<QbitSession> session = {},
               std::function<std::int64_t()> now = {});

    // A copy whose requests (the login included) stop when the token is cancelled or its deadline
    // passes.
    QbitClient bounded_by(const CancelToken& cancel) const;

    // The base address without trailing "/" followed by the path.
    std::string url(std::string_view path) const;
    const std::string& base_url() const { return base_; }

    // POST /api/v2/auth/login. A refused login is remembered per server, user name and password
    // for kLoginRefusalSeconds: within that time the same credentials are answered with the
    // authentication error without asking qBittorrent again (it bans an address after a few
    // failed logins, and the downloads view polls every two seconds).
    Status login() const;

    // GET /api/v2/app/version: the version text.
    Result<std::string> version() const;
    // GET /api/v2/app/webapiVersion, asked once per server and login and then kept.
    Result<std::string> webapi_version() const;
    // GET /api/v2/torrents/info, newest first, optionally only one category.
    Result<std::vector<QbitTorrent>> list_torrents(
        const std::optional<std::string>& category) const;
    // GET /api/v2/transfer/info.
    Result<TransferInfo> transfer_info() const;
    // GET /api/v2/sync/maindata?rid=0, the JSON object as sent.
    Result<Json> main_data() const;
    // POST /api/v2/torrents/createCategory.
    Result<std::string> create_category(const std::string& category,
                                        const std::string& save_path) const;
    // POST /api/v2/torrents/setCategory: puts the torrents in the category ("" takes them out of
    // any). The category must exist.
    Status set_category(const std::vector<std::string>& hashes, const std::string& category) const;
    // One action on one torrent.
    Status torrent_action(TorrentAction action, const std::string& hash) const;
    // GET torrents/properties, torrents/trackers and torrents/files for one hash. A hash
    // qBittorrent does not hold fails with "qBittorrent has no torrent {}".
    Result<TorrentDetails> torrent_details(const std::string& hash) const;
    // POST /api/v2/torrents/add, sent once without the re-login step.
    Status add_torrent(const AddTorrent& add) const;

    static constexpr std::int64_t kLoginRefusalSeconds = 60;

  private:
    // Sends with the Referer header; on 401/403 logs in once and repeats.
    Result<HttpResponse> authed(HttpRequest req) const;
    Result<HttpResponse> send(HttpRequest req) const;
    std::string cache_key() const;
    std::int64_t now() const;

    std::string base_;
    std::string username_;
    std::string password_;
    HttpClient http_;
    std::shared_ptr<QbitSession> session_;
    std::function<std::int64_t()> now_;
    std::optional<CancelToken> cancel_;
};

}  // namespace veltrin
