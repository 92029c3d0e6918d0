/*
 * Takes a release from a magnet link or download address into qBittorrent, and keeps the grab
 * ledger that stops the same content being grabbed twice. prepare_release resolves the address
 * through resolve_download and reads the info hash. send_prepared applies the settings and adds
 * the torrent. grab_recorded wraps both: it commits a 'sending' row before the send, then turns
 * that row 'grabbed' or deletes it. The application's LedgerState, guarded by its mutex, holds the
 * rows and proposals in flight and the hooks run in each settling transaction. settle_ledger later
 * resolves 'sending' rows that no grab of this process holds, by checking qBittorrent's list.
 */
#include "core/downloads/grab.h"

#include <fmt/format.h>

#include <cctype>
#include <sstream>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/downloads/infohash.h"
#include "core/downloads/qbit.h"
#include "core/kernel/activity.h"
#include "core/net/url.h"
#include "core/search/parse.h"
#include "core/search/prowlarr.h"
#include "core/search/rank.h"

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
    // The deadline message is chosen when the token has a deadline, unless it was cancelled by
    // hand before expiring. A token stopped only by the 200 ms margin (not yet cancelled) also
    // counts as the deadline. A token without a deadline always gives "stopped".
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
    // `kept` counts code points, not bytes, and counts replaced ones too, so the name has at most
    // 120 code points before ".torrent"; next_code_point advances `i` itself.
    for (std::size_t i = 0; i < title.size() && kept < 120; ++kept) {
        char32_t cp = unicode::next_code_point(title, i);
        auto role = unicode::word_role(cp);
        // A code point that is not a letter, a mark or one of the listed ASCII signs becomes one
        // '_', so "Ab:Cd" becomes "Ab_Cd.torrent".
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
    // Only ASCII letters and digits of the cleaned title survive, lower-cased. Whitespace runs
    // collapse to one space, and every other byte (apostrophes, non-ASCII) is dropped without a
    // gap, so "Don't Stop" gives "dont stop".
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
    // Season with episode wins over season alone, then year. A cleaned title "The Show" with
    // season 1, episode 5 gives "tv:the show:s01e05". An episode without a season falls through to
    // the year or bare item form.
    if (parsed.season && parsed.episode)
        return fmt::format("tv:{}:s{:02}e{:02}", words, *parsed.season, *parsed.episode);
    if (parsed.season) return fmt::format("tv:{}:s{:02}pack", words, *parsed.season);
    if (parsed.year) return fmt::format("item:{}:{}", words, *parsed.year);
    return fmt::format("item:{}", words);
}

std::string join_ids(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

std::vector<std::int64_t> split_ids(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t pos = 0;
    // Using `<=` lets an empty last part (after a trailing comma, or empty text) be looked at and
    // skipped before the npos break.
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto part = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
        std::int64_t v = 0;
        // At most 18 digits are accepted, which cannot overflow int64. Empty, signed or non-digit
        // parts are skipped, so "1,,x2,-3,30" gives {1, 30}.
        bool ok = !part.empty() && part.size() < 19;
        for (char c : part) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            v = v * 10 + (c - '0');
        }
        if (ok) out.push_back(v);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

Result<std::int64_t> insert_ledger_row(Db& db, std::int64_t now, const LedgerEntry& entry,
                                       std::string_view state) {
    auto st = TRY(db.prepare(
        "INSERT INTO grab_ledger (content_key, brief_id, title, info_hash, size, state, ts, "
        "source, episode_ids, proposal_id, indexer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11)"));
    std::optional<std::string> episodes;
    // An empty id list and an empty source are stored as NULL; ledger_rows turns both back into
    // empty values.
    if (!entry.episode_ids.empty()) episodes = join_ids(entry.episode_ids);
    std::optional<std::string> source;
    if (!entry.source.empty()) source = entry.source;
    st.bind(1, entry.content_key).bind(2, entry.brief_id).bind(3, entry.title);
    // Negative sizes and times are stored as 0.
    st.bind(4, entry.info_hash).bind(5, entry.size < 0 ? std::int64_t{0} : entry.size);
    st.bind(6, state).bind(7, now < 0 ? std::int64_t{0} : now).bind(8, source);
    st.bind(9, episodes).bind(10, entry.proposal_id).bind(11, entry.indexer);
    TRY_STATUS(st.run());
    return db.last_insert_id();
}

Status record_grab(Db& db, std::int64_t now, const std::string& content_key,
                   std::optional<std::int64_t> brief_id, const std::string& title,
                   const std::optional<std::string>& info_hash, std::int64_t size) {
    // The row goes straight to 'grabbed' with no 'sending' phase; source, episodes, proposal and
    // indexer stay empty.
    LedgerEntry e;
    e.content_key = content_key;
    e.brief_id = brief_id;
    e.title = title;
    e.info_hash = info_hash;
    e.size = size;
    TRY(insert_ledger_row(db, now, e, "grabbed"));
    return {};
}

Result<std::int64_t> count_grabbed(Db& db, const std::string& content_key) {
    auto st =
        TRY(db.prepare("SELECT COUNT(*) FROM grab_ledger WHERE content_key = ?1 AND state IN "
                       "('sending','grabbed','completed')"));
    st.bind(1, content_key);
    // COUNT always yields a row, so the zero branch only guards a step that found none.
    if (!TRY(st.step())) return std::int64_t{0};
    return st.col_int(0);
}

Result<std::vector<LedgerRow>> ledger_rows(Db& db, std::string_view state) {
    auto st = TRY(db.prepare(
        "SELECT id, COALESCE(source, ''), content_key, title, info_hash, size, state, "
        "COALESCE(episode_ids, ''), proposal_id, brief_id, indexer FROM grab_ledger WHERE "
        "state = ?1 ORDER BY id"));
    st.bind(1, state);
    std::vector<LedgerRow> out;
    while (TRY(st.step())) {
        LedgerRow r;
        r.id = st.col_int(0);
        r.source = st.col_text(1);
        r.content_key = st.col_text(2);
        r.title = st.col_text(3);
        r.info_hash = st.col_opt_text(4);
        r.size = st.col_int(5);
        r.state = st.col_text(6);
        // A NULL column was read as '' here, which split_ids turns into an empty list.
        r.episode_ids = split_ids(st.col_text(7));
        r.proposal_id = st.col_opt_int(8);
        r.brief_id = st.col_opt_int(9);
        r.indexer = st.col_opt_text(10);
        out.push_back(std::move(r));
    }
    return out;
}

bool HeldTorrents::holds(const std::optional<std::string>& info_hash,
                         std::string_view title) const {
    // The hash must already be in the lower-case form stored by held_from. An empty title never
    // matches by name, so a nameless torrent cannot match every untitled row.
    if (info_hash && hashes.count(*info_hash)) return true;
    return !title.empty() && names.count(normalize_name(title)) > 0;
}

HeldTorrents held_from(const std::vector<QbitTorrent>& torrents) {
    HeldTorrents held;
    for (const auto& t : torrents) {
        // A hash that does not normalise but is not empty is still kept, lower-cased, so rows can
        // match it as it stands.
        if (auto h = normalize_info_hash(t.hash))
            held.hashes.insert(*h);
        else if (!t.hash.empty())
            held.hashes.insert(unicode::to_lower(t.hash));
        if (!t.name.empty()) held.names.insert(normalize_name(t.name));
    }
    return held;
}

std::optional<HeldTorrents> held_torrents(AppState& app) {
    // Any failure of the list collapses to nullopt; callers treat that as "qBittorrent unknown",
    // not as "holds nothing".
    auto list = qbit_client(app, app.config()).list_torrents(std::nullopt);
    if (!list) return std::nullopt;
    return held_from(*list);
}

Result<bool> already_have(Db& db, const std::optional<HeldTorrents>& held,
                          const std::string& content_key,
                          const std::optional<std::string>& info_hash, std::string_view title) {
    std::optional<std::string> hash;
    // A hash that fails to normalise becomes absent, and binding NULL to ?1 leaves only the title
    // to match in the query below.
    if (info_hash) hash = normalize_info_hash(*info_hash);
    // The cheapest test runs first. Without a held list (nullopt) only the ledger is asked; a live
    // content key ends the search before the hash and title query.
    if (held && held->holds(hash, title)) return true;
    if (TRY(count_grabbed(db, content_key)) > 0) return true;
    auto st = TRY(db.prepare(
        "SELECT 1 FROM grab_ledger WHERE state <> 'stalled' AND ((?1 IS NOT NULL AND info_hash = "
        "?1) OR title = ?2) LIMIT 1"));
    st.bind(1, hash).bind(2, title);
    return TRY(st.step());
}

void add_ledger_hook(AppState& app, LedgerHook hook) {
    auto& st = app.module_state<LedgerState>();
    std::lock_guard lk(st.mu);
    st.hooks.push_back(std::move(hook));
}

bool proposal_in_flight(AppState& app, std::int64_t proposal_id) {
    auto& st = app.module_state<LedgerState>();
    std::lock_guard lk(st.mu);
    return st.proposals.count(proposal_id) > 0;
}

bool claim_proposal_flight(AppState& app, std::int64_t proposal_id) {
    auto& st = app.module_state<LedgerState>();
    std::lock_guard lk(st.mu);
    // insert().second is false when the id was already present, which is how a second approval of
    // the same proposal is refused.
    return st.proposals.insert(proposal_id).second;
}

void end_proposal_flight(AppState& app, std::int64_t proposal_id) {
    auto& st = app.module_state<LedgerState>();
    std::lock_guard lk(st.mu);
    st.proposals.erase(proposal_id);
}

namespace {

std::vector<LedgerHook> hooks_of(AppState& app) {
    auto& st = app.module_state<LedgerState>();
    std::lock_guard lk(st.mu);
    // A copy is returned so the hooks run in transactions without this mutex held.
    return st.hooks;
}

void set_row_flight(AppState& app, std::int64_t id, bool in_flight) {
    // Ids in `rows` are skipped by settle_ledger, so a grab still running in this process is never
    // settled under it.
    auto& st = app.module_state<LedgerState>();
    std::lock_guard lk(st.mu);
    if (in_flight)
        st.rows.insert(id);
    else
        st.rows.erase(id);
}

// The row becomes 'grabbed' (with its hash, when one was learnt) and the hooks and `extra` write
// what goes with it, all or nothing.
Status finish_row(Db& db, const LedgerRow& row, std::int64_t now,
                  const std::vector<LedgerHook>& hooks, const std::function<Status(Db&)>& extra) {
    return in_transaction(db, [&]() -> Status {
        auto st = TRY(db.prepare(
            "UPDATE grab_ledger SET state = 'grabbed', info_hash = COALESCE(?2, info_hash) WHERE "
            "id = ?1 AND state = 'sending'"));
        st.bind(1, row.id).bind(2, row.info_hash);
        TRY_STATUS(st.run());
        if (db.changes() == 0) return fail(AppError::other("the ledger row is gone"));
        for (const auto& h : hooks) TRY_STATUS(h(db, row, true, now));
        if (extra) TRY_STATUS(extra(db));
        return {};
    });
}

Status clear_row(Db& db, const LedgerRow& row, std::int64_t now,
                 const std::vector<LedgerHook>& hooks) {
    return in_transaction(db, [&]() -> Status {
        // Deleting nothing is not an error here: the hooks still run with grabbed false.
        auto st = TRY(db.prepare("DELETE FROM grab_ledger WHERE id = ?1 AND state = 'sending'"));
        TRY_STATUS(st.bind(1, row.id).run());
        for (const auto& h : hooks) TRY_STATUS(h(db, row, false, now));
        return {};
    });
}

}  // namespace

Result<GrabResult> grab_recorded(AppState& app, const GrabRequest& req, LedgerEntry entry,
                                 const std::function<Status(Db&)>& on_grabbed) {
    auto prepared = TRY(prepare_release(req, app));
    // The hash read from the release itself wins over the one the caller passed, which is only
    // normalised.
    if (prepared.info_hash)
        entry.info_hash = prepared.info_hash;
    else if (entry.info_hash)
        entry.info_hash = normalize_info_hash(*entry.info_hash);
    if (entry.content_key.empty()) entry.content_key = content_key_of(entry.title);

    // The intent is on disk before the send: a process stopped at any moment after it leaves a
    // row that the next settling matches against qBittorrent.
    auto id = TRY(app.with_db([&](Db& db) -> Result<std::int64_t> {
        // The flight mark is set right after the row exists, so settle_ledger in this process
        // leaves it alone while the send is under way. A failed insert returns before anything is
        // sent.
        auto row = TRY(insert_ledger_row(db, app.now(), entry, "sending"));
        set_row_flight(app, row, true);
        return row;
    }));
    struct Landed {
        AppState& app;
        std::int64_t id;
        // The mark is dropped on every return path, and only after the row was finished or
        // cleared, since `landed` outlives both.
        ~Landed() { set_row_flight(app, id, false); }
    } landed{app, id};

    LedgerRow row;
    // The entry is copied into the LedgerRow base, so the hooks see the same fields that were
    // inserted.
    static_cast<LedgerEntry&>(row) = entry;
    row.id = id;
    row.state = "sending";
    // The hooks are read once, so clearing or finishing uses the list in force at send time.
    const auto hooks = hooks_of(app);

    auto sent = send_prepared(std::move(prepared), app);
    const std::int64_t now = app.now();
    if (!sent) {
        auto cleared = app.with_db([&](Db& db) { return clear_row(db, row, now, hooks); });
        // A row that could not be cleared stays 'sending' and is cleared by a later settling once
        // the flight mark is gone. The send error is still what the caller gets.
        if (!cleared)
            diag(fmt::format("could not clear the ledger row of a failed grab of {}: {}",
                             truncate_chars(entry.title, 70), cleared.error().message()));
        return fail(std::move(sent.error()));
    }
    Status done = app.with_db([&](Db& db) { return finish_row(db, row, now, hooks, on_grabbed); });
    if (!done)
        done = app.with_db([&](Db& db) { return finish_row(db, row, now, hooks, on_grabbed); });
    if (!done) {
        auto message = fmt::format(
            "Sent {} to qBittorrent but could not record it ({}) — it will be settled at the "
            "next check",
            truncate_chars(entry.title, 70), done.error().message());
        app.log("error", std::nullopt, message);
        diag(message);
    }
    return sent;
}

std::size_t settle_ledger(AppState& app) {
    auto pending = app.with_db([](Db& db) { return ledger_rows(db, "sending"); });
    if (!pending || pending->empty()) return 0;
    {
        auto& st = app.module_state<LedgerState>();
        std::lock_guard lk(st.mu);
        // Rows a grab of this process still has in flight are dropped before qBittorrent is asked.
        std::erase_if(*pending, [&](const LedgerRow& r) { return st.rows.count(r.id) > 0; });
    }
    if (pending->empty()) return 0;
    auto held = held_torrents(app);
    // When qBittorrent cannot be reached nothing is settled, rather than every pending row being
    // removed as absent.
    if (!held) return 0;
    const auto hooks = hooks_of(app);
    const std::int64_t now = app.now();
    std::size_t settled = 0;
    for (const auto& row : *pending) {
        const bool there = held->holds(row.info_hash, row.title);
        // Each row settles in its own transaction, so one failure neither undoes nor stops the
        // others; only successes are counted.
        auto s = app.with_db([&](Db& db) {
            return there ? finish_row(db, row, now, hooks, {}) : clear_row(db, row, now, hooks);
        });
        if (s)
            ++settled;
        else
            diag(fmt::format("settling the grab of {} failed: {}", truncate_chars(row.title, 70),
                             s.error().message()));
    }
    return settled;
}

Result<TorrentSource> resolve_download(const HttpClient& http, const Config& config,
                                       const std::string& address, const CancelToken& cancel) {
    // A magnet link is returned as it stands, without any fetch.
    if (is_magnet(address)) return magnet_source(address);
    if (!is_fetchable(address)) return fail(refused_scheme(address));
    auto prowlarr = TRY(ProwlarrClient::create(config, http));

    std::string current = address;
    // The key goes to Prowlarr's own origin only, and never again once a redirect has left it.
    bool with_key = same_origin(current, prowlarr.base_url());
    // `redirects` counts the redirects already followed. With kMaxRedirects at 10, ten are
    // followed and an eleventh fails. A redirect to a magnet link is taken even past the limit,
    // since it is checked first.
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
            // The key is only ever switched off, so a later redirect back to Prowlarr's origin is
            // still sent without it.
            if (!same_origin(res.location, prowlarr.base_url())) with_key = false;
            current = res.location;
            continue;
        }
        if (!res.ok()) return fail(ProwlarrClient::rejected(res));

        const std::string& body = res.body;
        // Text starting "magnet:" is taken as a magnet link, trimmed; a body starting with 'd' is
        // taken as a bencoded torrent file.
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

Result<PreparedGrab> prepare_release(const GrabRequest& req, AppState& app) {
    Config cfg = app.config();
    // Without a token from the caller, a default token is used, so every check below still has one
    // to read.
    const CancelToken cancel = req.cancel.value_or(CancelToken{});
    // Checked first, so a grab already out of time fetches nothing.
    if (out_of_time(cancel)) return fail(not_sent(cancel));
    // The magnet link when there is one, else the download address. Prowlarr hands out its own
    // download proxy as the magnet link too; qBittorrent cannot follow a redirect to a magnet
    // link, so every address that is not a magnet link is resolved here, the same way.
    const std::optional<std::string>& address =
        req.magnet_url && !req.magnet_url->empty() ? req.magnet_url : req.download_url;
    // An empty magnet link falls back to the download address; only when both are absent or empty
    // is the request refused.
    if (!address || address->empty()) return fail(AppError::no_download_source());
    auto src = resolve_download(app.client, cfg, *address, cancel);
    // A fetch that failed because the time ran out is reported as not sent, rather than as the
    // transport error it caused.
    if (!src && out_of_time(cancel)) return fail(not_sent(cancel));
    if (!src) return fail(std::move(src.error()));
    PreparedGrab out;
    out.title = req.title;
    out.cancel = req.cancel;
    if (src->magnet) {
        out.info_hash = magnet_info_hash(*src->magnet);
        out.add.magnet = std::move(src->magnet);
    } else {
        out.info_hash = torrent_info_hash(src->torrent_file);
        out.add.torrent_file = std::move(src->torrent_file);
        // Only an uploaded torrent file needs a file name; a magnet link carries none.
        out.add.file_name = torrent_file_name(req.title);
    }
    out.add.save_path = req.save_path;
    return out;
}

Result<GrabResult> send_prepared(PreparedGrab prepared, AppState& app) {
    Config cfg = app.config();
    const CancelToken cancel = prepared.cancel.value_or(CancelToken{});
    // Checked again, since preparing may have used up the time left.
    if (out_of_time(cancel)) return fail(not_sent(cancel));
    QbitClient qbit = qbit_client(app, cfg);
    // Everything before the add stops with the caller's token; the add does not.
    const QbitClient before_add = qbit.bounded_by(cancel);
    AddTorrent add = std::move(prepared.add);

    // The result is ignored, so a category that already exists, or cannot be created, does not
    // stop the grab.
    if (!cfg.qbitCategory.empty()) (void)before_add.create_category(cfg.qbitCategory, "");

    const SeedPolicy policy = seed_policy(cfg.seedPolicy);
    // Ratio with a seedRatio of 0 or less gives a limit of 0.0, like None. Any other policy leaves
    // the limit unset.
    if (policy == SeedPolicy::Ratio)
        add.ratio_limit = cfg.seedRatio > 0 ? cfg.seedRatio : 0.0;
    else if (policy == SeedPolicy::None)
        add.ratio_limit = 0.0;

    // Only makes the client log in when qBittorrent no longer accepts the cookie; the add itself
    // is sent once, without a re-login.
    (void)before_add.version();

    if (!cfg.qbitCategory.empty()) add.category = cfg.qbitCategory;
    add.paused = cfg.addPaused;
    // The last moment a run's deadline can hold the grab back.
    if (out_of_time(cancel)) return fail(not_sent(cancel));
    TRY_STATUS(qbit.add_torrent(add));
    // The detail names the title as it was prepared.
    return GrabResult{true, fmt::format("Sent to qBittorrent: {}", prepared.title)};
}

Result<GrabResult> send_release(const GrabRequest& req, AppState& app) {
    // A failed preparation returns before qBittorrent is contacted.
    return send_prepared(TRY(prepare_release(req, app)), app);
}

}  // namespace veltrin
