/*
 * Serves the downloads view and the connection check, and registers the grab, downloads,
 * torrent_action and test_connections commands. list_downloads and test_connections each copy the
 * current config once and build their own QbitClient from that copy.
 */
#include "core/downloads.h"

#include "core/grab.h"
#include "core/prowlarr.h"
#include "core/qbit.h"

namespace veltrin {

std::optional<std::string> save_path_for_kind(const Config& config, const std::string& kind) {
    const std::string* path = nullptr;
    if (kind == "tv") path = &config.savePathTv;
    if (kind == "movie") path = &config.savePathMovies;
    // An unknown kind and an empty folder setting both give nullopt.
    if (!path || path->empty()) return std::nullopt;
    return *path;
}

Result<OJson> list_downloads(AppState& app, bool all) {
    Config cfg = app.config();
    QbitClient qbit(cfg, app.client, app.clock.now_unix);
    std::optional<std::string> category;
    // With all set, or with no category configured, every torrent is listed; otherwise only the
    // configured category.
    if (!all && !cfg.qbitCategory.empty()) category = cfg.qbitCategory;
    auto torrents = TRY(qbit.list_torrents(category));
    OJson out;
    out["torrents"] = OJson::array();
    for (const auto& t : torrents) out["torrents"].push_back(to_json(t));
    // Transfer info is optional: if it fails, the field is null and the call still succeeds.
    auto transfer = qbit.transfer_info();
    out["transfer"] = transfer ? to_json(*transfer) : OJson(nullptr);
    return out;
}

OJson test_connections(AppState& app) {
    Config cfg = app.config();
    OJson out;
    auto prowlarr = ProwlarrClient::create(cfg, app.client);
    // A client that cannot be created is folded into status, so it is reported like a failed
    // status request.
    Result<OJson> status =
        prowlarr ? prowlarr->system_status() : Result<OJson>(fail(prowlarr.error()));
    out["prowlarrOk"] = status.has_value();
    if (status) {
        // The detail names the version only when the reply is an object whose "version" is a
        // string; otherwise it shows "?".
        auto v = status->is_object() ? status->find("version") : status->end();
        bool has_version = status->is_object() && v != status->end() && v->is_string();
        out["prowlarrDetail"] =
            "Prowlarr " + (has_version ? v->get<std::string>() : std::string("?"));
    } else {
        out["prowlarrDetail"] = status.error().message();
    }

    QbitClient qbit(cfg, app.client, app.clock.now_unix);
    auto version = qbit.version();
    out["qbitOk"] = version.has_value();
    // Both checks always run, and each failure becomes its message in the detail field.
    out["qbitDetail"] = version ? "qBittorrent " + *version : version.error().message();
    return out;
}

void register_download_commands(CommandTable& t) {
    t.add({"grab",
           {{"title", ArgType::String},
            {"kind", ArgType::String},
            {"magnetUrl", ArgType::String, true},
            {"downloadUrl", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               GrabRequest req;
               req.title = a.str("title");
               req.magnet_url = a.opt_str("magnetUrl");
               req.download_url = a.opt_str("downloadUrl");
               // Only "tv" and "movie" choose a folder; any other kind grabs with no save path.
               req.save_path = save_path_for_kind(app.config(), a.str("kind"));
               return to_json(TRY(send_release(req, app)));
           }});

    t.add({"downloads",
           {{"all", ArgType::Boolean}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return list_downloads(app, a.boolean("all"));
           }});

    t.add({"torrent_action",
           {{"action", ArgType::String}, {"hash", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               QbitClient qbit(app.config(), app.client, app.clock.now_unix);
               TRY_STATUS(qbit.torrent_action(a.str("action"), a.str("hash")));
               return OJson(nullptr);
           }});

    t.add({"test_connections", {}, [](const Args&, AppState& app) -> Result<OJson> {
               return test_connections(app);
           }});
}

}  // namespace veltrin
