#include "core/downloads/grab.h"

#include <fmt/format.h>

#include <cctype>
#include <sstream>

#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/downloads/qbit.h"
#include "core/net/url.h"
#include "core/search/parse.h"
#include "core/search/prowlarr.h"

namespace veltrin {

namespace {

bool is_magnet(std::string_view address) {
    return url_scheme(address) == "magnet";
}

AppError refused_scheme(std::string_view address) {
    auto parts = parse_url(address);
    if (!parts) return AppError::http("the download address is not a valid http or https address");
    return AppError::http(
        fmt::format("refusing to fetch a \"{}:\" address (only http and https download addresses)",
                    parts->scheme));
}

// Whether the caller's token has stopped the grab. A request is given the time left before the
// deadline as its own limit, and can give up a moment before the token reads as expired: so near
// the deadline counts as past it.
bool out_of_time(const CancelToken& cancel) {
    if (cancel.cancelled()) return true;
    auto left = cancel.remaining();
    return left && *left <= Millis{200};
}

AppError not_sent(const CancelToken& cancel) {
    return AppError::other(cancel.deadline() && !(cancel.cancelled() && !cancel.expired())
                               ? "the deadline passed before the release was sent to qBittorrent"
                               : "stopped before the release was sent to qBittorrent");
}

TorrentSource magnet_source(std::string link) {
    TorrentSource s;
    s.magnet = std::move(link);
    return s;
}

}  // namespace

OJson to_json(const GrabResult& r) {
    OJson j;
    j["ok"] = r.ok;
    j["detail"] = r.detail;
    return j;
}

std::string torrent_file_name(std::string_view title) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < title.size() && kept < 120; ++kept) {
        char32_t cp = unicode::next_code_point(title, i);
        auto role = unicode::word_role(cp);
        bool keep = role == unicode::WordRole::letter || role == unicode::WordRole::mark ||
                    (cp < 0x80 && std::string_view(" .-_[]()").find(static_cast<char>(cp)) !=
                                      std::string_view::npos);
        if (keep)
            unicode::append_utf8(out, cp);
        else
            out += '_';
    }
    return out + ".torrent";
}

std::string content_key_of(std::string_view release_name) {
    auto parsed = parse_release(release_name);
    std::string words, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!words.empty()) words += ' ';
        words += word;
        word.clear();
    };
    for (char ch : parsed.cleanTitle) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && std::isalnum(c))
            word += static_cast<char>(std::tolower(c));
        else if (c < 0x80 && std::isspace(c))
            flush();
        // everything else is dropped, not replaced
    }
    flush();
    if (parsed.season && parsed.episode)
        return fmt::format("tv:{}:s{:02}e{:02}", words, *parsed.season, *parsed.episode);
    if (parsed.season) return fmt::format("tv:{}:s{:02}pack", words, *parsed.season);
    if (parsed.year) return fmt::format("item:{}:{}", words, *parsed.year);
    return fmt::format("item:{}", words);
}

Status record_grab(Db& db, std::int64_t now, const std::string& content_key,
                   std::optional<std::int64_t> brief_id, const std::string& title,
                   const std::optional<std::string>& info_hash, std::int64_t size) {
    auto st = TRY(db.prepare(
        "INSERT INTO grab_ledger (content_key, brief_id, title, info_hash, size, state, ts) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'grabbed', ?6)"));
    st.bind(1, content_key).bind(2, brief_id).bind(3, title).bind(4, info_hash).bind(5, size);
    st.bind(6, now < 0 ? std::int64_t{0} : now);
    return st.run();
}

Result<std::int64_t> count_grabbed(Db& db, const std::string& content_key) {
    auto st =
        TRY(db.prepare("SELECT COUNT(*) FROM grab_ledger WHERE content_key = ?1 AND state IN "
                       "('grabbed','completed')"));
    st.bind(1, content_key);
    if (!TRY(st.step())) return std::int64_t{0};
    return st.col_int(0);
}

Result<TorrentSource> resolve_download(const HttpClient& http, const Config& config,
                                       const std::string& address, const CancelToken& cancel) {
    if (is_magnet(address)) return magnet_source(address);
    if (!is_fetchable(address)) return fail(refused_scheme(address));
    auto prowlarr = TRY(ProwlarrClient::create(config, http));

    std::string current = address;
    // The key goes to Prowlarr's own origin only, and never again once a redirect has left it.
    bool with_key = same_origin(current, prowlarr.base_url());
    for (int redirects = 0;; ++redirects) {
        HttpRequest req;
        req.url = current;
        req.max_body = kMaxTorrentBytes;
        req.cancel = cancel;
        if (with_key) req.headers.emplace_back("X-Api-Key", prowlarr.api_key());
        // Failing to reach Prowlarr's own origin (its download proxy) concerns Prowlarr.
        auto res = TRY(with_key ? concerning(AppError::Service::Prowlarr, http.send(req))
                                : http.send(req));
        if (res.is_redirect()) {
            if (is_magnet(res.location)) return magnet_source(res.location);
            if (redirects >= kMaxRedirects)
                return fail(AppError::http(
                    fmt::format("too many redirects (more than {})", kMaxRedirects)));
            if (!is_fetchable(res.location)) return fail(refused_scheme(res.location));
            if (!same_origin(res.location, prowlarr.base_url())) with_key = false;
            current = res.location;
            continue;
        }
        if (!res.ok()) return fail(ProwlarrClient::rejected(res));

        const std::string& body = res.body;
        if (body.size() >= 7 && body.starts_with("magnet:"))
            return magnet_source(std::string(trim(utf8_lossy(body))));
        if (!body.empty() && body.front() == 'd') {
            TorrentSource s;
            s.torrent_file = std::move(res.body);
            return s;
        }
        return fail(AppError::other(fmt::format(
            "indexer returned something that is not a torrent file ({} bytes, starts with {})",
            body.size(), debug_quote(utf8_lossy(std::string_view(body).substr(0, 40))))));
    }
}

Result<GrabResult> send_release(const GrabRequest& req, AppState& app) {
    Config cfg = app.config();
    const CancelToken cancel = req.cancel.value_or(CancelToken{});
    if (out_of_time(cancel)) return fail(not_sent(cancel));
    QbitClient qbit = qbit_client(app, cfg);
    // Everything before the add stops with the caller's token; the add does not.
    const QbitClient before_add = qbit.bounded_by(cancel);

    if (!cfg.qbitCategory.empty()) (void)before_add.create_category(cfg.qbitCategory, "");

    // The magnet link when there is one, else the download address. Prowlarr hands out its own
    // download proxy as the magnet link too; qBittorrent cannot follow a redirect to a magnet
    // link, so every address that is not a magnet link is resolved here, the same way.
    const std::optional<std::string>& address =
        req.magnet_url && !req.magnet_url->empty() ? req.magnet_url : req.download_url;
    if (!address || address->empty()) return fail(AppError::no_download_source());
    auto src = resolve_download(app.client, cfg, *address, cancel);
    if (!src && out_of_time(cancel)) return fail(not_sent(cancel));
    if (!src) return fail(std::move(src.error()));
    AddTorrent add;
    if (src->magnet)
        add.magnet = std::move(src->magnet);
    else
        add.torrent_file = std::move(src->torrent_file);
    if (add.torrent_file) add.file_name = torrent_file_name(req.title);

    const SeedPolicy policy = seed_policy(cfg.seedPolicy);
    if (policy == SeedPolicy::Ratio)
        add.ratio_limit = cfg.seedRatio > 0 ? cfg.seedRatio : 0.0;
    else if (policy == SeedPolicy::None)
        add.ratio_limit = 0.0;

    // Only makes the client log in when qBittorrent no longer accepts the cookie; the add itself
    // is sent once, without a re-login.
    (void)before_add.version();

    add.save_path = req.save_path;
    if (!cfg.qbitCategory.empty()) add.category = cfg.qbitCategory;
    add.paused = cfg.addPaused;
    // The last moment a run's deadline can hold the grab back.
    if (out_of_time(cancel)) return fail(not_sent(cancel));
    TRY_STATUS(qbit.add_torrent(add));
    return GrabResult{true, fmt::format("Sent to qBittorrent: {}", req.title)};
}

}  // namespace veltrin
