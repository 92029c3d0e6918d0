// Settings, activity and autostart commands.
#include "core/commands.h"

namespace veltrin {

void register_core_commands(CommandTable& t) {
    // The current config serialised as it is; the command takes no arguments.
    t.add({"get_config", {}, [](const Args&, AppState& app) -> Result<OJson> { return to_json(app.config()); }});

    t.add({"set_config", {{"config", ArgType::Object}}, [](const Args& a, AppState& app) -> Result<OJson> {
               // The raw object is parsed first, so a malformed config is reported against the
               // "config" argument with the parser's text, and nothing is saved.
               auto parsed = config_from_json(a.raw("config"));
               if (!parsed) return fail(a.invalid("config", parsed.error().text));
               // A failure to apply is passed on unchanged. On success the reply is the parsed
               // config, not a fresh read.
               if (auto s = app.set_config(*parsed); !s) return fail(s.error());
               return to_json(*parsed);
           }});

    t.add({"get_activity", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // A database error returns early through TRY. list_activity is asked for 100
               // entries, and each is serialised in the order given.
               auto entries = TRY(app.with_db([](Db& db) { return list_activity(db, 100); }));
               OJson out = OJson::array();
               for (const auto& e : entries) out.push_back(to_json(e));
               return out;
           }});

    t.add({"get_autostart", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // With no autostart service the reply is false, not an error, and an empty result
               // from enabled() also reads as false.
               if (!app.services.autostart) return OJson(false);
               auto on = app.services.autostart->enabled();
               return OJson(on.value_or(false));
           }});

    t.add({"set_autostart", {{"enabled", ArgType::Boolean}}, [](const Args& a, AppState& app) -> Result<OJson> {
               if (!app.services.autostart)
                   return fail(AppError::other("autostart: not available in this mode"));
               if (auto s = app.services.autostart->set(a.boolean("enabled")); !s) {
                   const auto& e = s.error();
                   // Errors of kind Other keep their text as is; other kinds use message(). Both
                   // get an "autostart: " prefix.
                   return fail(AppError::other("autostart: " + (e.kind == AppError::Kind::Other ? e.text : e.message())));
               }
               return OJson(nullptr);
           }});
}

}  // namespace veltrin
