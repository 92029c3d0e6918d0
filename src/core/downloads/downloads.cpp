/*
 * Holds the qBittorrent side of the app: one QbitSession kept in the app's module state and handed
 * to every QbitClient built here, the downloads list, the connection check and moving torrents
 * between categories. It also registers the commands and schema of the downloads module. The
 * connection check runs the Prowlarr status request on a second thread while the qBittorrent
 * version request runs on the calling one. Commands check their arguments before any client is
 * built, and grabs go through grab_recorded with a ledger entry that records where they came from.
 */
#include "core/downloads/downloads.h"

#include <future>

#include "core/base/text.h"
#include "core/downloads/grab.h"
#include "core/downloads/module.h"
#include "core/downloads/qbit.h"
#include "core/kernel/commands.h"
#include "core/search/prowlarr.h"

namespace veltrin {

namespace {

struct QbitState {
    std::shared_ptr<QbitSession> session = std::make_shared<QbitSession>();
};

}  // namespace

// Returns the session held in the QbitState that module_state gives for this app; every client
// built through qbit_client gets this same pointer.
std::shared_ptr<QbitSession> qbit_session(AppState& app) {
    return app.module_state<QbitState>().session;
}

// Takes the config as a parameter so that callers which already copied it build the client from
// that same copy.
QbitClient qbit_client(AppState& app, const Config& config) {
    return QbitClient(config, app.client, qbit_session(app), app.clock.now_unix);
}

// Only Tv and Movie select a folder, and an empty folder setting gives nullopt.
std::optional<std::string> save_path_for_kind(const Config& config, ReleaseKind kind) {
    const std::string* path = nullptr;
    if (kind == ReleaseKind::Tv) path = &config.savePathTv;
    if (kind == ReleaseKind::Movie) path = &config.savePathMovies;
    if (!path || path->empty()) return std::nullopt;
    return *path;
}

Result<OJson> list_downloads(AppState& app, bool all) {
    Config cfg = app.config();
    QbitClient qbit = qbit_client(app, cfg);
    std::optional<std::string> category;
    if (!all && !cfg.qbitCategory.empty()) category = cfg.qbitCategory;
    auto torrents = TRY(qbit.list_torrents(category));
    OJson out;
    out["torrents"] = OJson::array();
    for (const auto& t : torrents) out["torrents"].push_back(to_json(t));
    auto transfer = qbit.transfer_info();
    out["transfer"] = transfer ? to_json(*transfer) : OJson(nullptr);
    return out;
}

namespace {

// A peer's version as the user sees it: trimmed, on one line, at most 100 characters.
std::string shown_version(const std::string& v) {
    // Trimming comes before truncating, so surrounding spaces do not use up the 100 characters.
    // Escaping comes last, so escaped control characters can make the result longer than 100.
    return one_line(truncate_chars(std::string(trim(v)), 100));
}

OJson connection_status(AppState& app, const Config& cfg, const QbitClient& qbit);

}  // namespace

OJson test_connections(AppState& app) {
    Config cfg = app.config();
    return connection_status(app, cfg, qbit_client(app, cfg));
}

OJson test_connections(AppState& app, const Config& cfg) {
    // Tests unsaved settings with a separate HttpClient that has the app's user agent and a
    // 60-second time-out, plus the shared session and clock.
    QbitClient qbit(cfg, HttpClient(app.client.user_agent(), std::chrono::milliseconds{60'000}),
                    qbit_session(app), app.clock.now_unix);
    return connection_status(app, cfg, qbit);
}

Result<std::int64_t> move_category(AppState& app, const std::string& from, const std::string& to) {
    if (from.empty())
        return fail(
            AppError::other("no category to move from: Veltrin's torrents cannot be told "
                            "from the others"));
    // With the same category on both sides there is nothing to do, and qBittorrent is not
    // contacted.
    if (from == to) return std::int64_t{0};
    QbitClient qbit = qbit_client(app, app.config());
    auto torrents = TRY(qbit.list_torrents(from));
    // With no matching torrents it returns 0 before creating the target category.
    if (torrents.empty()) return std::int64_t{0};
    // An empty target skips creation, and set_category then gets the empty name.
    if (!to.empty()) (void)qbit.create_category(to, "");  // already there is fine
    std::vector<std::string> hashes;
    for (const auto& t : torrents) hashes.push_back(t.hash);
    TRY_STATUS(qbit.set_category(hashes, to));
    // The count of hashes sent in the single set_category call.
    return static_cast<std::int64_t>(hashes.size());
}

namespace {

OJson connection_status(AppState& app, const Config& cfg, const QbitClient& qbit) {
    // The two checks run side by side: a hung service holds the answer for its own time-out,
    // not for the sum of both.
    auto prowlarr_check = std::async(std::launch::async, [&app, &cfg]() -> Result<OJson> {
        auto prowlarr = TRY(ProwlarrClient::create(cfg, app.client));
        return prowlarr.system_status();
    });
    // Runs on this thread while the Prowlarr check runs on the other.
    auto version = qbit.version();
    Result<OJson> status = prowlarr_check.get();

    OJson out;
    out["prowlarrOk"] = status.has_value();
    if (status) {
        auto v = status->is_object() ? status->find("version") : status->end();
        bool has_version = status->is_object() && v != status->end() && v->is_string();
        out["prowlarrDetail"] =
            "Prowlarr " + (has_version ? shown_version(v->get<std::string>()) : std::string("?"));
    } else {
        out["prowlarrDetail"] = status.error().message();
    }
    out["qbitOk"] = version.has_value();
    out["qbitDetail"] =
        version ? "qBittorrent " + shown_version(*version) : version.error().message();
    return out;
}

}  // namespace

namespace {

void register_download_commands(CommandTable& t) {
    t.add({"grab",
           {{"title", ArgType::String},
            {"kind", ArgType::String},
            {"magnetUrl", ArgType::String, true},
            {"downloadUrl", ArgType::String, true},
            {"size", ArgType::Integer, true},
            {"infoHash", ArgType::String, true},
            {"episode", ArgType::Boolean, true},
            {"indexer", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               GrabRequest req;
               req.title = a.str("title");
               req.magnet_url = a.opt_str("magnetUrl");
               req.download_url = a.opt_str("downloadUrl");
               req.save_path = save_path_for_kind(app.config(), release_kind_from(a.str("kind")));
               LedgerEntry entry;
               // A grab for an episode of a followed show, started from that episode.
               entry.source = a.has("episode") && a.boolean("episode") ? "episode" : "search";
               entry.title = req.title;
               entry.content_key = content_key_of(req.title);
               // A negative size clamps to 0, and a missing one is 0.
               entry.size = a.has("size") ? std::max<std::int64_t>(a.i64("size"), 0) : 0;
               entry.info_hash = a.opt_str("infoHash");
               entry.indexer = a.opt_str("indexer");
               // grab_recorded gets both the request and the ledger entry. Its result is the
               // reply, or its error returns early through TRY.
               return to_json(TRY(grab_recorded(app, req, std::move(entry))));
           }});

    t.add({"downloads",
           {{"all", ArgType::Boolean}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return list_downloads(app, a.boolean("all"));
           }});

    t.add({"torrent_action",
           {{"action", ArgType::String}, {"hash", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // The action is parsed and the hash checked before a client is built, so bad input
               // fails before a client exists.
               auto action = TRY(torrent_action_from(a.str("action")));
               TRY_STATUS(check_torrent_hash(a.str("hash")));
               QbitClient qbit = qbit_client(app, app.config());
               TRY_STATUS(qbit.torrent_action(action, a.str("hash")));
               return OJson(nullptr);
           }});

    t.add({"torrent_details",
           {{"hash", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               const auto& hash = a.str("hash");
               TRY_STATUS(check_torrent_hash(hash));
               QbitClient qbit = qbit_client(app, app.config());
               return to_json(TRY(qbit.torrent_details(hash)));
           }});

    // With `config`, the settings being edited are tested before they are saved.
    t.add({"test_connections",
           {{"config", ArgType::Object, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Without config the saved settings are tested. A malformed config fails against
               // the "config" argument, the same way set_config fails.
               if (!a.has("config")) return test_connections(app);
               auto parsed = config_from_json(a.raw("config"));
               if (!parsed) return fail(a.invalid("config", parsed.error().text));
               return test_connections(app, *parsed);
           }});

    t.add({"move_category",
           {{"from", ArgType::String}, {"to", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Outside the braces: an early return from inside a brace list leaks what the
               // list had built so far.
               auto moved = TRY(move_category(app, a.str("from"), a.str("to")));
               return OJson{{"moved", moved}};
           }});
}

}  // namespace

Module downloads_module() {
    Module m;
    m.name = "downloads";
    // Migration 1 creates the ledger, with state defaulting to 'grabbed'. Migrations 2 and 3 only
    // add columns and indexes, so rows written before them hold NULL in the new columns.
    m.migrations = {sql_migration(1, R"sql(
CREATE TABLE IF NOT EXISTS grab_ledger (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_key TEXT NOT NULL,
    brief_id INTEGER,
    title TEXT NOT NULL,
    info_hash TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'grabbed',
    ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ledger_key ON grab_ledger(content_key);
)sql"),
                    // Every road records its grabs: who sent it, and what a 'sending' row needs
                    // to be settled after a stop (the episodes or the proposal it was for).
                    sql_migration(2, R"sql(
ALTER TABLE grab_ledger ADD COLUMN source TEXT;
ALTER TABLE grab_ledger ADD COLUMN episode_ids TEXT;
ALTER TABLE grab_ledger ADD COLUMN proposal_id INTEGER;
CREATE INDEX IF NOT EXISTS idx_ledger_hash ON grab_ledger(info_hash);
CREATE INDEX IF NOT EXISTS idx_ledger_state ON grab_ledger(state);
)sql"),
                    // The indexer a release came from, for the history of what was grabbed.
                    sql_migration(3, "ALTER TABLE grab_ledger ADD COLUMN indexer TEXT;")};
    // The module's commands are the ones register_download_commands adds.
    m.register_commands = register_download_commands;
    return m;
}

}  // namespace veltrin
