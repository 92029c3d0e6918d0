/*
 * Speaks to qBittorrent's Web API. The free functions decode its JSON answers into QbitTorrent,
 * TorrentDetails and TransferInfo values, failing on the first bad field; render them back as
 * OJson; and build the multipart form for adding a torrent. QbitClient sends requests with a
 * Referer and origin cookies, and authed logs in only after a 401 or 403, then retries once. A
 * QbitSession shared between clients holds, under its mutex, recent login refusals keyed by URL,
 * user and password digest, and Web API versions keyed by URL and user, which a successful login
 * drops.
 */
#include "core/downloads/qbit.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/service.h"

namespace veltrin {

namespace {

// qBittorrent's answers: a wrong type names what came, a too large integer is out of range.
FieldReader<Json> fields_of(const Json& j) {
    FieldForm form;
    form.name_expected = false;
    form.range_is_value_error = true;
    return FieldReader<Json>(j, form);
}

// A missing or wrong hash, name, state, save_path or added_on fails the whole torrent because they
// are read with req, while the other fields go through or_zero; TRY hands back the first failure.
Result<QbitTorrent> read_torrent(const Json& j) {
    if (!j.is_object())
        return fail(
            AppError::json(fmt::format("expected a torrent object, got {}", describe_json(j))));
    auto f = fields_of(j);
    QbitTorrent t;
    t.hash = TRY(f.req<std::string>("hash"));
    t.name = TRY(f.req<std::string>("name"));
    t.size = TRY(f.or_zero<std::int64_t>("size"));
    t.progress = TRY(f.or_zero<double>("progress"));
    t.dlspeed = TRY(f.or_zero<std::int64_t>("dlspeed"));
    t.upspeed = TRY(f.or_zero<std::int64_t>("upspeed"));
    t.eta = TRY(f.or_zero<std::int64_t>("eta"));
    t.state = TRY(f.req<std::string>("state"));
    t.category = TRY(f.or_zero<std::string>("category"));
    t.save_path = TRY(f.req<std::string>("save_path"));
    t.added_on = TRY(f.req<std::int64_t>("added_on"));
    t.num_seeds = TRY(f.or_zero<std::int64_t>("num_seeds"));
    t.num_leechs = TRY(f.or_zero<std::int64_t>("num_leechs"));
    t.ratio = TRY(f.or_zero<double>("ratio"));
    t.content_path = TRY(f.or_zero<std::string>("content_path"));
    return t;
}

// completion_date is read in place through f.read and TRY_STATUS rather than returned, so the
// declared type of p.completion_date decides how it is decoded.
Result<QbitProperties> read_properties(const Json& j) {
    if (!j.is_object())
        return fail(
            AppError::json(fmt::format("expected torrent properties, got {}", describe_json(j))));
    auto f = fields_of(j);
    QbitProperties p;
    p.save_path = TRY(f.req<std::string>("save_path"));
    p.total_size = TRY(f.or_zero<std::int64_t>("total_size"));
    p.total_downloaded = TRY(f.or_zero<std::int64_t>("total_downloaded"));
    p.total_uploaded = TRY(f.or_zero<std::int64_t>("total_uploaded"));
    p.peers = TRY(f.or_zero<std::int64_t>("peers"));
    p.peers_total = TRY(f.or_zero<std::int64_t>("peers_total"));
    p.seeds = TRY(f.or_zero<std::int64_t>("seeds"));
    p.seeds_total = TRY(f.or_zero<std::int64_t>("seeds_total"));
    p.addition_date = TRY(f.or_zero<std::int64_t>("addition_date"));
    TRY_STATUS(f.read("completion_date", p.completion_date));
    p.share_ratio = TRY(f.or_zero<double>("share_ratio"));
    p.comment = TRY(f.or_zero<std::string>("comment"));
    return p;
}

Result<QbitTracker> read_tracker(const Json& j) {
    if (!j.is_object())
        return fail(AppError::json(fmt::format("expected a tracker, got {}", describe_json(j))));
    auto f = fields_of(j);
    QbitTracker t;
    t.url = TRY(f.req<std::string>("url"));
    t.status = TRY(f.or_zero<std::int64_t>("status"));
    t.num_peers = TRY(f.or_zero<std::int64_t>("num_peers"));
    t.num_seeds = TRY(f.or_zero<std::int64_t>("num_seeds"));
    t.num_leeches = TRY(f.or_zero<std::int64_t>("num_leeches"));
    t.msg = TRY(f.or_zero<std::string>("msg"));
    return t;
}

Result<QbitFile> read_file(const Json& j) {
    if (!j.is_object())
        return fail(AppError::json(fmt::format("expected a file, got {}", describe_json(j))));
    auto f = fields_of(j);
    QbitFile file;
    file.name = TRY(f.req<std::string>("name"));
    file.size = TRY(f.or_zero<std::int64_t>("size"));
    file.progress = TRY(f.or_zero<double>("progress"));
    file.priority = TRY(f.or_zero<std::int64_t>("priority"));
    return file;
}

// A non-array is a decode_error. Each element goes through read and then decoded, and the first
// element that fails ends the whole list, so one bad tracker or file loses the whole details
// answer.
template <typename T>
Result<std::vector<T>> read_list(const Json& j, Result<T> (*read)(const Json&), const char* what) {
    if (!j.is_array())
        return fail(
            decode_error(fmt::format("expected a list of {}, got {}", what, describe_json(j))));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(TRY(decoded(read(item))));
    return out;
}

// What the client's calls fail with concerns qBittorrent: the transport, refusals, answers that
// do not decode and what it says it did not do.
constexpr auto kQbit = AppError::Service::Qbit;

// A body that does not parse as JSON becomes a failure concerning qBittorrent.
Result<Json> parse_body(const HttpResponse& res) {
    return concerning(kQbit, json_answer<Json>(res, "the answer is not JSON"));
}

}  // namespace

// Clears both caches under the session lock. The next login is then attempted even inside the
// refusal window, and every Web API version is asked for again.
void QbitSession::forget() {
    std::lock_guard lk(mu);
    refused_at.clear();
    api_versions.clear();
}

OJson to_json(const QbitTorrent& t) {
    OJson j;
    j["hash"] = t.hash;
    j["name"] = t.name;
    j["size"] = t.size;
    j["progress"] = t.progress;
    j["dlspeed"] = t.dlspeed;
    j["upspeed"] = t.upspeed;
    j["eta"] = t.eta;
    j["state"] = t.state;
    j["category"] = t.category;
    j["save_path"] = t.save_path;
    j["added_on"] = t.added_on;
    j["num_seeds"] = t.num_seeds;
    j["num_leechs"] = t.num_leechs;
    j["ratio"] = t.ratio;
    j["content_path"] = t.content_path;
    return j;
}

OJson to_json(const TransferInfo& t) {
    OJson j;
    j["dl_info_speed"] = t.dl_info_speed;
    j["up_info_speed"] = t.up_info_speed;
    j["dl_info_data"] = t.dl_info_data;
    j["up_info_data"] = t.up_info_data;
    return j;
}

// Properties become one object and trackers and files become arrays. The arrays start as
// OJson::array(), so an empty list still renders as an array.
OJson to_json(const TorrentDetails& d) {
    OJson props;
    const auto& p = d.properties;
    props["save_path"] = p.save_path;
    props["total_size"] = p.total_size;
    props["total_downloaded"] = p.total_downloaded;
    props["total_uploaded"] = p.total_uploaded;
    props["peers"] = p.peers;
    props["peers_total"] = p.peers_total;
    props["seeds"] = p.seeds;
    props["seeds_total"] = p.seeds_total;
    props["addition_date"] = p.addition_date;
    props["completion_date"] = p.completion_date;
    props["share_ratio"] = p.share_ratio;
    props["comment"] = p.comment;
    OJson trackers = OJson::array();
    for (const auto& t : d.trackers) {
        OJson j;
        j["url"] = t.url;
        j["status"] = t.status;
        j["num_peers"] = t.num_peers;
        j["num_seeds"] = t.num_seeds;
        j["num_leeches"] = t.num_leeches;
        j["msg"] = t.msg;
        trackers.push_back(std::move(j));
    }
    OJson files = OJson::array();
    for (const auto& f : d.files) {
        OJson j;
        j["name"] = f.name;
        j["size"] = f.size;
        j["progress"] = f.progress;
        j["priority"] = f.priority;
        files.push_back(std::move(j));
    }
    OJson out;
    out["hash"] = d.hash;
    out["properties"] = std::move(props);
    out["trackers"] = std::move(trackers);
    out["files"] = std::move(files);
    return out;
}

// Property failures go through decoded here, while read_list already produces decode errors for
// the two lists; any failure means no details at all.
Result<TorrentDetails> torrent_details_from_json(const std::string& hash, const Json& properties,
                                                 const Json& trackers, const Json& files) {
    TorrentDetails d;
    d.hash = hash;
    d.properties = TRY(decoded(read_properties(properties)));
    d.trackers = TRY(read_list<QbitTracker>(trackers, read_tracker, "trackers"));
    d.files = TRY(read_list<QbitFile>(files, read_file, "files"));
    return d;
}

// Accepts only 40 or 64 hex digits in either case, so a 32-character base32 hash is refused here.
bool is_torrent_hash(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Echoes at most 80 characters of the bad input, quoted, so a long paste does not flood the
// message.
Status check_torrent_hash(std::string_view text) {
    if (is_torrent_hash(text)) return {};
    return fail(AppError::other(
        fmt::format("invalid torrent hash {:?}: expected 40 or 64 hexadecimal digits",
                    truncate_chars(std::string(text), 80))));
}

Result<QbitTorrent> torrent_from_json(const Json& j) {
    return decoded(read_torrent(j));
}

// Same shape as read_list, but torrent_from_json already applies decoded to each element.
Result<std::vector<QbitTorrent>> torrents_from_json(const Json& j) {
    if (!j.is_array())
        return fail(
            decode_error(fmt::format("expected a list of torrents, got {}", describe_json(j))));
    std::vector<QbitTorrent> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(TRY(torrent_from_json(item)));
    return out;
}

// Both speeds are required, while the two data totals go through or_zero.
Result<TransferInfo> transfer_from_json(const Json& j) {
    if (!j.is_object())
        return fail(decode_error(fmt::format("expected an object, got {}", describe_json(j))));
    auto f = fields_of(j);
    TransferInfo t;
    t.dl_info_speed = TRY(decoded(f.req<std::int64_t>("dl_info_speed")));
    t.up_info_speed = TRY(decoded(f.req<std::int64_t>("up_info_speed")));
    t.dl_info_data = TRY(decoded(f.or_zero<std::int64_t>("dl_info_data")));
    t.up_info_data = TRY(decoded(f.or_zero<std::int64_t>("up_info_data")));
    return t;
}

// fmt's "{}" gives the shortest text that reads back as the same double, e.g. 1.5 becomes "1.5";
// zero is special-cased so that -0.0 is also sent as "0".
std::string shortest_decimal(double v) {
    if (v == 0) return "0";  // also for -0
    return fmt::format("{}", v);
}

// A magnet wins over a torrent file when both are set; with neither, only the option parts are
// sent. An empty save_path or category is left out rather than sent empty.
std::vector<MultipartPart> add_torrent_parts(const AddTorrent& add) {
    std::vector<MultipartPart> parts;
    if (add.magnet)
        parts.push_back({"urls", *add.magnet, std::nullopt, {}});
    else if (add.torrent_file)
        parts.push_back({"torrents", *add.torrent_file, add.file_name, "application/x-bittorrent"});
    if (add.save_path && !add.save_path->empty())
        parts.push_back({"savepath", *add.save_path, std::nullopt, {}});
    if (add.category && !add.category->empty())
        parts.push_back({"category", *add.category, std::nullopt, {}});
    std::string paused = add.paused ? "true" : "false";
    parts.push_back({"paused", paused, std::nullopt, {}});
    // The same value goes under both names, so one form serves Web API versions before and after
    // the pause/stop rename described in torrent_action, without asking for the version first.
    parts.push_back({"stopped", paused, std::nullopt, {}});
    if (add.ratio_limit) {
        parts.push_back({"ratioLimit", shortest_decimal(*add.ratio_limit), std::nullopt, {}});
        // A ratio limit of zero or below also sends a seeding time limit of 0.
        if (*add.ratio_limit <= 0) parts.push_back({"seedingTimeLimit", "0", std::nullopt, {}});
    }
    return parts;
}

// Compares dot-separated versions part by part as numbers. Non-digit characters are skipped, a
// part stops growing once it passes 1,000,000, and a missing part counts as 0. E.g. "2.11" against
// "2.9" gives 1, and "2.11" against "2.11.0" gives 0.
int compare_api_versions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& s) -> long {
        long v = 0;
        std::size_t i = 0;
        while (i < s.size() && s[i] != '.') {
            if (std::isdigit(static_cast<unsigned char>(s[i])) && v < 1'000'000)
                v = v * 10 + (s[i] - '0');
            ++i;
        }
        // Drops the part together with its dot; at the end of the string only the part is removed,
        // leaving s empty so the outer loop can stop.
        s.remove_prefix(i < s.size() ? i + 1 : i);
        return v;
    };
    while (!a.empty() || !b.empty()) {
        long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Trailing slashes are stripped so url() joins paths onto the base without doubling them. A null
// session or clock is replaced by a fresh session of its own or by Clock's now_unix.
QbitClient::QbitClient(const Config& config, HttpClient http, std::shared_ptr<QbitSession> session,
                       std::function<std::int64_t()> now)
    : base_(config.qbitUrl),
      username_(config.qbitUsername),
      password_(config.qbitPassword),
      http_(std::move(http)),
      session_(session ? std::move(session) : std::make_shared<QbitSession>()),
      now_(now ? std::move(now) : Clock{}.now_unix) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// The copy keeps the same session pointer, so refusals and cached versions stay shared; only the
// cancel token differs.
QbitClient QbitClient::bounded_by(const CancelToken& cancel) const {
    QbitClient c = *this;
    c.cancel_ = cancel;
    return c;
}

std::string QbitClient::url(std::string_view path) const {
    return join_url(base_, path);
}

std::int64_t QbitClient::now() const {
    return now_();
}

// Because the password digest is part of the key, changing the password gets a fresh login attempt
// instead of the cached refusal.
std::string QbitClient::cache_key() const {
    // The password itself is not kept in the table, only a digest that tells changes apart.
    return fmt::format("{}\n{}\n{:x}", base_, username_, std::hash<std::string>{}(password_));
}

// Every request, login included, carries the Referer of the base URL, and a bound cancel token is
// attached when one is set.
Result<HttpResponse> QbitClient::send(HttpRequest req) const {
    req.headers.emplace_back("Referer", base_);
    req.origin_cookies = true;  // the login cookie, kept for qBittorrent's origin alone
    req.redirects = HttpRequest::Redirects::SameHost;  // a proxy in front of it
    if (cancel_) req.cancel = *cancel_;
    return concerning(kQbit, http_.send(req));
}

// A refusal is remembered in the shared session for kLoginRefusalSeconds per cache_key, so
// repeated calls do not keep sending rejected credentials. The lock is released during the HTTP
// request, so concurrent logins can both go out.
Status QbitClient::login() const {
    auto key = cache_key();
    auto& m = *session_;
    {
        std::lock_guard lk(m.mu);
        auto it = m.refused_at.find(key);
        auto t = now();
        // t >= it->second ignores entries stamped later than now, so a clock stepped back does not
        // extend the block.
        if (it != m.refused_at.end() && t >= it->second && t - it->second < kLoginRefusalSeconds)
            return fail(AppError::qbit_auth());
    }
    HttpRequest req;
    req.method = "POST";
    req.url = url("/api/v2/auth/login");
    req.form = {{"username", username_}, {"password", password_}};
    // A transport failure returns here without recording a refusal; only an answer from
    // qBittorrent counts as one.
    auto res = TRY(send(std::move(req)));
    std::lock_guard lk(m.mu);
    // A non-OK status or a body containing "Fails" counts as refused.
    if (!res.ok() || res.body.find("Fails") != std::string::npos) {
        auto t = now();
        // Expired entries are pruned each time a new refusal is recorded, which keeps the table
        // from growing with stale keys.
        std::erase_if(m.refused_at,
                      [&](const auto& e) { return t - e.second >= kLoginRefusalSeconds; });
        m.refused_at[key] = t;
        diag(fmt::format(
            "qBittorrent at {} refused the login of user {:?}; not trying it again for {} s", base_,
            username_, kLoginRefusalSeconds));
        return fail(AppError::qbit_auth());
    }
    // A success lifts any refusal recorded for this key.
    m.refused_at.erase(key);
    // A fresh login may be a restarted (or upgraded) qBittorrent: ask its API version again.
    m.api_versions.erase(base_ + "\n" + username_);
    return {};
}

// On the first 401 or 403 it logs in and sends the same request again; a second 401 or 403 gives
// qbit_auth. Any other non-OK status becomes a Qbit refusal error, whose status torrent_details
// inspects. Login is therefore lazy: nothing logs in until a call is rejected.
Result<HttpResponse> QbitClient::authed(HttpRequest req) const {
    for (int attempt = 1;; ++attempt) {
        auto res = TRY(send(req));
        if (res.status == 401 || res.status == 403) {
            if (attempt > 1) return fail(AppError::qbit_auth());
            TRY_STATUS(login());
            continue;
        }
        if (res.ok()) return res;
        return fail(refusal(AppError::Kind::Qbit, res));
    }
}

Result<std::string> QbitClient::version() const {
    HttpRequest req;
    req.url = url("/api/v2/app/version");
    return TRY(authed(std::move(req))).body;
}

// Cached per base URL and user until a successful login erases the entry. The answer is trimmed
// and must start with a digit; otherwise it is a decode error and nothing is cached.
Result<std::string> QbitClient::webapi_version() const {
    auto key = base_ + "\n" + username_;
    auto& m = *session_;
    {
        std::lock_guard lk(m.mu);
        if (auto it = m.api_versions.find(key); it != m.api_versions.end()) return it->second;
    }
    HttpRequest req;
    req.url = url("/api/v2/app/webapiVersion");
    auto reply = TRY(authed(std::move(req)));
    auto v = std::string(trim(reply.body));
    if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front())))
        return fail(concerning(kQbit, decode_error(fmt::format("unexpected Web API version {:?}",
                                                               truncate_chars(v, 40)))));
    std::lock_guard lk(m.mu);
    m.api_versions[key] = v;
    return v;
}

Result<std::vector<QbitTorrent>> QbitClient::list_torrents(
    const std::optional<std::string>& category) const {
    HttpRequest req;
    req.url = url("/api/v2/torrents/info");
    // Newest first: sorted by added_on and reversed. Without a category, every torrent is listed.
    req.query = {{"sort", "added_on"}, {"reverse", "true"}};
    if (category) req.query.emplace_back("category", *category);
    auto res = TRY(authed(std::move(req)));
    return concerning(kQbit, torrents_from_json(TRY(parse_body(res))));
}

Result<TransferInfo> QbitClient::transfer_info() const {
    HttpRequest req;
    req.url = url("/api/v2/transfer/info");
    auto res = TRY(authed(std::move(req)));
    return concerning(kQbit, transfer_from_json(TRY(parse_body(res))));
}

Result<Json> QbitClient::main_data() const {
    HttpRequest req;
    req.url = url("/api/v2/sync/maindata");
    // rid 0 asks for the full state on every call rather than for the changes since an earlier
    // answer.
    req.query = {{"rid", "0"}};
    auto res = TRY(authed(std::move(req)));
    auto j = TRY(parse_body(res));
    if (!j.is_object())
        return fail(concerning(
            kQbit, decode_error(fmt::format("expected an object, got {}", describe_json(j)))));
    return j;
}

Result<std::string> QbitClient::create_category(const std::string& category,
                                                const std::string& save_path) const {
    HttpRequest req;
    req.method = "POST";
    req.url = url("/api/v2/torrents/createCategory");
    req.form = {{"category", category}, {"savePath", save_path}};
    return TRY(authed(std::move(req))).body;
}

// Hashes are joined with '|' into one form field; e.g. {"a","b"} gives "a|b". The reply body is
// ignored once the status is OK.
Status QbitClient::set_category(const std::vector<std::string>& hashes,
                                const std::string& category) const {
    std::string joined;
    for (const auto& h : hashes) {
        if (!joined.empty()) joined += '|';
        joined += h;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = url("/api/v2/torrents/setCategory");
    req.form = {{"hashes", joined}, {"category", category}};
    TRY(authed(std::move(req)));
    return {};
}

// Only these four exact, case-sensitive spellings are accepted.
Result<TorrentAction> torrent_action_from(std::string_view text) {
    if (text == "stop") return TorrentAction::Stop;
    if (text == "start") return TorrentAction::Start;
    if (text == "delete") return TorrentAction::Delete;
    if (text == "deleteWithFiles") return TorrentAction::DeleteWithFiles;
    return fail(AppError::other(fmt::format("unknown action {}", text)));
}

Status QbitClient::torrent_action(TorrentAction action, const std::string& hash) const {
    HttpRequest req;
    req.method = "POST";
    switch (action) {
        case TorrentAction::Stop:
        case TorrentAction::Start: {
            // Web API 2.11 (qBittorrent 5) renamed pause/resume to stop/start, without aliases.
            const bool stop = action == TorrentAction::Stop;
            // Only stop and start need the version, which comes from the session cache after the
            // first ask. E.g. "2.11.2" selects stop/start, while "2.8.19" selects pause/resume.
            auto v = TRY(webapi_version());
            const bool renamed = compare_api_versions(v, "2.11") >= 0;
            std::string path = stop ? (renamed ? "stop" : "pause") : (renamed ? "start" : "resume");
            req.url = url("/api/v2/torrents/" + path);
            req.form = {{"hashes", hash}};
            break;
        }
        case TorrentAction::Delete:
        case TorrentAction::DeleteWithFiles:
            req.url = url("/api/v2/torrents/delete");
            req.form = {{"hashes", hash},
                        {"deleteFiles", action == TorrentAction::Delete ? "false" : "true"}};
            break;
    }
    TRY(authed(std::move(req)));
    return {};
}

// Fetches properties, trackers and files one after another, and the first failure ends the call. A
// 404 on any of the three is reported as the torrent being unknown rather than as a plain refusal.
Result<TorrentDetails> QbitClient::torrent_details(const std::string& hash) const {
    // qBittorrent answers 404 for a hash it does not hold.
    auto get = [&](const char* path) -> Result<Json> {
        HttpRequest req;
        req.url = url(path);
        req.query = {{"hash", hash}};
        auto res = authed(std::move(req));
        if (!res && res.error().kind == AppError::Kind::Qbit && res.error().status == 404)
            return fail(concerning(
                kQbit, AppError::other(fmt::format("qBittorrent has no torrent {}", hash))));
        return parse_body(TRY(std::move(res)));
    };
    auto properties = TRY(get("/api/v2/torrents/properties"));
    auto trackers = TRY(get("/api/v2/torrents/trackers"));
    auto files = TRY(get("/api/v2/torrents/files"));
    return concerning(kQbit, torrent_details_from_json(hash, properties, trackers, files));
}

// Sent once through send rather than authed, so a 401 or 403 is reported as qbit_auth without a
// login and retry. An OK answer whose body contains "Fails" still counts as rejected.
Status QbitClient::add_torrent(const AddTorrent& add) const {
    HttpRequest req;
    req.method = "POST";
    req.url = url("/api/v2/torrents/add");
    req.multipart = add_torrent_parts(add);
    auto res = TRY(send(std::move(req)));
    if (res.status == 401 || res.status == 403) return fail(AppError::qbit_auth());
    if (!res.ok()) return fail(refusal(AppError::Kind::Qbit, res));
    if (res.body.find("Fails") != std::string::npos)
        return fail(concerning(
            kQbit, AppError::other("qBittorrent rejected the torrent (duplicate or invalid)")));
    return {};
}

}  // namespace veltrin
