// Settings, activity, autostart, app information and link commands.
#include "core/kernel/activity.h"
#include "core/kernel/commands.h"
#include "core/kernel/module.h"
#include "core/net/http.h"

namespace veltrin {

namespace {

// Each entry is a command name, its typed arguments and a handler that gets the parsed arguments
// and the app state and answers with JSON or an error.
void register_kernel_commands(CommandTable& t) {
    t.add({"get_config", {}, [](const Args&, AppState& app) -> Result<OJson> {
               return to_json(app.config());
           }});

    t.add({"set_config",
           {{"config", ArgType::Object}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Parsing comes first, so a malformed config is reported against the "config"
               // argument and nothing is stored; set_config's own error is passed through, and the
               // answer is the parsed config, not the raw input.
               auto parsed = config_from_json(a.raw("config"));
               if (!parsed) return fail(a.invalid("config", parsed.error().text));
               if (auto s = app.set_config(*parsed); !s) return fail(s.error());
               return to_json(*parsed);
           }});

    t.add({"get_activity", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // At most 100 entries; a database error from with_db becomes the command's error.
               auto entries = TRY(app.with_db([](Db& db) { return list_activity(db, 100); }));
               OJson out = OJson::array();
               for (const auto& e : entries) out.push_back(to_json(e));
               return out;
           }});

    t.add({"get_autostart", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // A missing service and a failed read both answer false rather than an error.
               if (!app.services.autostart) return OJson(false);
               auto on = app.services.autostart->enabled();
               return OJson(on.value_or(false));
           }});

    t.add({"set_autostart",
           {{"enabled", ArgType::Boolean}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               if (!app.services.autostart)
                   return fail(AppError::other("autostart: not available in this mode"));
               if (auto s = app.services.autostart->set(a.boolean("enabled")); !s) {
                   const auto& e = s.error();
                   // Errors of kind Other keep their bare text, others their full message, all
                   // under one "autostart: " prefix.
                   return fail(AppError::other(
                       "autostart: " + (e.kind == AppError::Kind::Other ? e.text : e.message())));
               }
               return OJson(nullptr);
           }});

    t.add({"app_info", {}, [](const Args&, AppState& app) -> Result<OJson> {
               OJson j;
               j["version"] = VELTRIN_VERSION;
               j["mode"] = std::string(to_string(app.mode));
               j["dataDir"] = app.data_dir.string();
               j["configPath"] = config_path(app.data_dir).string();
               return j;
           }});

    // Links and folders go to the desktop's own programs, never into the web view.
    t.add({"open_external",
           {{"url", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               auto url = a.str("url");
               auto parts = parse_url(url);
               // Unparsable addresses and every scheme but http and https are refused before the
               // service is even looked at.
               if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
                   return fail(AppError::other("only http and https links can be opened"));
               if (!app.services.links)
                   return fail(AppError::other("opening links is not available in this mode"));
               TRY_STATUS(app.services.links->open_url(url));
               return OJson(nullptr);
           }});

    t.add({"open_folder",
           {{"path", ArgType::String}, {"reveal", ArgType::Boolean, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               if (!app.services.links)
                   return fail(AppError::other("opening folders is not available in this mode"));
               std::filesystem::path p = a.str("path");
               // An empty path is refused here rather than passed on to the platform.
               if (p.empty()) return fail(AppError::other("no folder to open"));
               // Reveals only when the argument is present and true; otherwise the folder itself
               // opens.
               if (a.has("reveal") && a.boolean("reveal"))
                   TRY_STATUS(app.services.links->reveal(p));
               else
                   TRY_STATUS(app.services.links->open_folder(p));
               return OJson(nullptr);
           }});
}

}  // namespace

Module kernel_module() {
    Module m;
    m.name = "kernel";
    // migrate_module demands versions 1, 2, 3 in order and skips those already recorded, so a
    // schema change goes in a new version; IF NOT EXISTS lets version 1 run on a database that
    // already has the table.
    m.migrations = {sql_migration(1, R"sql(
CREATE TABLE IF NOT EXISTS activity (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    kind TEXT NOT NULL,
    show_id INTEGER,
    message TEXT NOT NULL
);
)sql")};
    // Only commands and migrations are set; attach, start, tray and events stay empty, so
    // start_modules skips this module.
    m.register_commands = register_kernel_commands;
    return m;
}

}  // namespace veltrin
