// The TV module: its tables, the Shows screen's commands, the scheduler loop and the tray entry.
#include "core/tv/module.h"

#include <fmt/format.h>

#include <limits>

#include "core/base/text.h"
#include "core/downloads/downloads.h"
#include "core/search/rank.h"
#include "core/kernel/commands.h"
#include "core/tv/episode_search.h"
#include "core/tv/follows.h"
#include "core/tv/manual.h"
#include "core/tv/scheduler.h"
#include "core/tv/views.h"

namespace veltrin {

namespace {

// Turns each item into JSON through its own to_json overload. An empty vector gives an empty
// array.
template <typename T>
OJson json_list(const std::vector<T>& items) {
    OJson out = OJson::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

// Tells "no seasons given" (empty optional) apart from a given list. A single value outside the
// 32-bit range, such as 3000000000, refuses the whole argument.
Result<std::optional<std::vector<std::int32_t>>> seasons_arg(const Args& a) {
    if (!a.has("seasons")) return std::optional<std::vector<std::int32_t>>{};
    std::vector<std::int32_t> seasons;
    for (auto v : a.ints("seasons")) {
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
            return fail(
                a.invalid("seasons", fmt::format("invalid value: integer `{}`, expected i32", v)));
        seasons.push_back(static_cast<std::int32_t>(v));
    }
    return std::optional<std::vector<std::int32_t>>{std::move(seasons)};
}

// Integer arguments arrive as 64-bit values. This narrows one to 32 bits, or refuses it when out
// of range, naming the argument in the error.
Result<std::int32_t> i32_arg(const Args& a, const char* name) {
    auto v = a.i64(name);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return fail(a.invalid(name, fmt::format("invalid value: integer `{}`, expected i32", v)));
    return static_cast<std::int32_t>(v);
}

// An absent argument gives nullopt. An unknown word is refused, and at most 40 of its characters
// are quoted in the error.
Result<std::optional<MonitorChoice>> monitor_arg(const Args& a) {
    if (!a.has("monitor")) return std::optional<MonitorChoice>{};
    const std::string word = a.str("monitor");
    auto choice = monitor_choice_from(word);
    if (!choice)
        return fail(AppError::other(fmt::format("invalid monitor choice {}", truncate_chars(word, 40))));
    return choice;
}

// Each entry gives the command's name, its arguments (a third value of true marks one as optional)
// and its handler. A handler's TRY returns its error as the command's answer.
void register_tv_commands(CommandTable& t) {
    t.add({"search_tvmaze",
           {{"query", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return json_list(TRY(search_tvmaze(app, a.str("query"))));
           }});

    // Without `monitor`, `backfill` chooses "all" or "future". The quality profile and the save
    // folder are the show's options, as set_show_options sets them.
    t.add({"follow_show",
           {{"tvmazeId", ArgType::Integer},
            {"backfill", ArgType::Boolean, true},
            {"seasons", ArgType::IntegerList, true},
            {"monitor", ArgType::String, true},
            {"qualityJson", ArgType::String, true},
            {"savePathOverride", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Both arguments are checked before following, so a bad one fails before any show
               // is followed.
               auto seasons = TRY(seasons_arg(a));
               auto monitor = TRY(monitor_arg(a));
               // An absent backfill counts as false.
               const bool backfill = a.has("backfill") && a.boolean("backfill");
               const std::int64_t id = a.i64("tvmazeId");
               auto show = TRY(follow_show(app, id, backfill, seasons, monitor));
               // The options are written only after the follow succeeds. Both values go together
               // to set_show_options, so one not given is passed as absent. The answer carries the
               // values written.
               if (a.has("qualityJson") || a.has("savePathOverride")) {
                   show.qualityJson = a.opt_str("qualityJson");
                   show.savePathOverride = a.opt_str("savePathOverride");
                   TRY_STATUS(app.with_db([&](Db& db) {
                       return set_show_options(db, id, show.qualityJson, show.savePathOverride);
                   }));
               }
               return to_json(show);
           }});

    t.add({"set_show_monitor",
           {{"tvmazeId", ArgType::Integer}, {"monitor", ArgType::String}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // An unknown monitor word fails before the show is touched.
               auto monitor = TRY(monitor_arg(a));
               TRY_STATUS(set_show_monitor(app, a.i64("tvmazeId"), *monitor));
               return OJson(nullptr);
           }});

    t.add({"get_calendar",
           {{"from", ArgType::Integer}, {"to", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return json_list(TRY(app.with_db(
                   [&](Db& db) { return calendar(db, a.i64("from"), a.i64("to")); })));
           }});

    t.add({"get_wanted", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // The time is read once, before the database is taken.
               const auto now = app.now();
               return json_list(
                   TRY(app.with_db([&](Db& db) { return wanted_episodes(db, now); })));
           }});

    // One search and grab per episode, spaced like the scheduler's: the window asks for one
    // episode at a time to show its progress.
    t.add({"search_wanted",
           {{"tvmazeEpIds", ArgType::IntegerList}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               auto ids = a.ints("tvmazeEpIds");
               // A request for 101 or more episodes is refused whole, before any search starts.
               if (ids.size() > kSearchWantedMax)
                   return fail(a.invalid("tvmazeEpIds", "at most 100 episodes at a time"));
               return json_list(search_wanted(app, ids));
           }});

    // Answers with text rather than a JSON value: search_episode's outcome is turned into JSON
    // text directly.
    t.add_text("search_episode",
               {{"showId", ArgType::Integer},
                {"season", ArgType::Integer},
                {"number", ArgType::Integer, true}},
               [](const Args& a, AppState& app) -> Result<std::string> {
                   const auto season = TRY(i32_arg(a, "season"));
                   std::optional<std::int32_t> number;
                   // Without a number the search is for the whole season.
                   if (a.has("number")) number = TRY(i32_arg(a, "number"));
                   return to_json_text(
                       TRY(search_episode(app, a.i64("showId"), season, number)));
               });

    t.add({"grab_episode",
           {{"showId", ArgType::Integer},
            {"season", ArgType::Integer},
            {"number", ArgType::Integer, true},
            {"title", ArgType::String},
            {"magnetUrl", ArgType::String, true},
            {"downloadUrl", ArgType::String, true},
            {"size", ArgType::Integer, true},
            {"indexer", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // The request passes straight to grab_episode. An absent size becomes 0.
               EpisodeGrabRequest req;
               req.show_id = a.i64("showId");
               req.season = TRY(i32_arg(a, "season"));
               if (a.has("number")) req.number = TRY(i32_arg(a, "number"));
               req.title = a.str("title");
               req.magnet_url = a.opt_str("magnetUrl");
               req.download_url = a.opt_str("downloadUrl");
               req.size = a.has("size") ? a.i64("size") : 0;
               req.indexer = a.opt_str("indexer");
               return to_json(TRY(grab_episode(app, req)));
           }});

    t.add({"get_episode_history",
           {{"tvmazeEpId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return json_list(TRY(app.with_db(
                   [&](Db& db) { return episode_history(db, a.i64("tvmazeEpId")); })));
           }});

    t.add({"get_show_history",
           {{"tvmazeId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return json_list(
                   TRY(app.with_db([&](Db& db) { return show_history(db, a.i64("tvmazeId")); })));
           }});

    // Without qBittorrent the list is empty: the panel shows the states alone.
    t.add({"get_episode_downloads",
           {{"tvmazeId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // Lists every torrent, with no category filter. An unreachable qBittorrent gives an
               // empty list rather than an error.
               auto torrents = qbit_client(app, app.config()).list_torrents(std::nullopt);
               if (!torrents) return OJson::array();
               return json_list(TRY(app.with_db([&](Db& db) {
                   return episode_downloads(db, a.i64("tvmazeId"), *torrents);
               })));
           }});

    t.add({"unfollow_show",
           {{"tvmazeId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(
                   app.with_db([&](Db& db) { return unfollow_show(db, a.i64("tvmazeId")); }));
               return OJson(nullptr);
           }});

    t.add({"get_shows", {}, [](const Args&, AppState& app) -> Result<OJson> {
               return json_list(TRY(app.with_db([](Db& db) { return list_shows(db); })));
           }});

    t.add({"get_show_episodes",
           {{"tvmazeId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               return json_list(
                   TRY(app.with_db([&](Db& db) { return list_episodes(db, a.i64("tvmazeId")); })));
           }});

    t.add({"refresh_show",
           {{"tvmazeId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(refresh_show(app, a.i64("tvmazeId")));
               return OJson(nullptr);
           }});

    t.add({"set_episode_state",
           {{"tvmazeEpId", ArgType::Integer},
            {"newState", ArgType::String},
            {"grabbedTitle", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // The time is taken outside the database access, as in get_wanted.
               auto now = app.now();
               TRY_STATUS(app.with_db([&](Db& db) {
                   return set_episode_state(db, now, a.i64("tvmazeEpId"), a.str("newState"),
                                            a.opt_str("grabbedTitle"));
               }));
               return OJson(nullptr);
           }});

    t.add({"set_show_options",
           {{"tvmazeId", ArgType::Integer},
            {"qualityJson", ArgType::String, true},
            {"savePathOverride", ArgType::String, true}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               TRY_STATUS(app.with_db([&](Db& db) {
                   return set_show_options(db, a.i64("tvmazeId"), a.opt_str("qualityJson"),
                                           a.opt_str("savePathOverride"));
               }));
               return OJson(nullptr);
           }});

    t.add({"preview_show_grabs",
           {{"tvmazeId", ArgType::Integer}},
           [](const Args& a, AppState& app) -> Result<OJson> {
               // A database error fails the command. A show that is not followed gives "show not
               // followed".
               auto show =
                   TRY(app.with_db([&](Db& db) { return find_show(db, a.i64("tvmazeId")); }));
               if (!show) return fail(AppError::other("show not followed"));
               auto& searcher = app.module_state<TvState>().searcher;
               // The searcher from TvState is used when set; otherwise plan_show_grabs chooses its
               // own. Only the picks are returned, so nothing is sent.
               auto plan = TRY(searcher ? plan_show_grabs(app, *show, true, searcher)
                                        : plan_show_grabs(app, *show, true));
               return json_list(plan.picks);
           }});

    // Answers at once; the cycle runs on (and `veltrin invoke` waits for it).
    t.add({"run_scheduler_now", {}, [](const Args&, AppState& app) -> Result<OJson> {
               // The cycle runs on another task that holds app by reference, so the command
               // answers null at once.
               app.spawn([&app] { run_cycle_reported(app, CycleTrigger::Manual); });
               return OJson(nullptr);
           }});
}

}  // namespace

// Assembles the module: attach_scheduler installs the ledger hook, the migrations build the shows
// and episodes tables, start launches the scheduler loop, and the tray entry and event name are
// declared.
Module tv_module() {
    Module m;
    m.name = "tv";
    m.attach = attach_scheduler;
    // Migrations are numbered 1 to 6. Number 6 fills the new monitor column from backfill: 1
    // becomes 'all', anything else 'future'.
    m.migrations = {
        sql_migration(1, R"sql(
CREATE TABLE IF NOT EXISTS shows (
    tvmaze_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    poster_url TEXT,
    premiered TEXT,
    ended TEXT,
    network TEXT,
    imdb_id TEXT,
    followed_at INTEGER NOT NULL,
    refreshed_at INTEGER NOT NULL DEFAULT 0,
    quality_json TEXT,
    save_path_override TEXT,
    backfill INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS episodes (
    tvmaze_ep_id INTEGER PRIMARY KEY,
    show_id INTEGER NOT NULL REFERENCES shows(tvmaze_id) ON DELETE CASCADE,
    season INTEGER NOT NULL,
    number INTEGER NOT NULL,
    title TEXT,
    airstamp TEXT,
    state TEXT NOT NULL DEFAULT 'upcoming',
    grabbed_title TEXT,
    grabbed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_episodes_show ON episodes(show_id, season, number);
CREATE INDEX IF NOT EXISTS idx_episodes_state ON episodes(state);
)sql"),
        add_column_migration(2, "episodes", "last_searched_at", "INTEGER NOT NULL DEFAULT 0"),
        add_column_migration(3, "shows", "search_alias", "TEXT"),
        add_column_migration(4, "shows", "alias_status", "TEXT"),
        // The counts of every show and its wanted episodes are read from this index alone. The
        // index on the state alone cost more to keep up on every change of state than the one
        // scan a cycle needs without it.
        sql_migration(5,
                      "CREATE INDEX IF NOT EXISTS idx_episodes_show_state ON "
                      "episodes(show_id, state, airstamp); "
                      "DROP INDEX IF EXISTS idx_episodes_state;"),
        // What each follow watches for. Follows made before keep their behaviour: those that
        // grabbed aired episodes watch "all", the others "future"; both want every episode
        // that airs later.
        sql_migration(6, R"sql(
ALTER TABLE shows ADD COLUMN monitor TEXT;
ALTER TABLE shows ADD COLUMN monitor_season INTEGER;
UPDATE shows SET monitor = CASE WHEN backfill = 1 THEN 'all' ELSE 'future' END
    WHERE monitor IS NULL;
)sql"),
    };
    m.register_commands = register_tv_commands;
    // The loop is posted to the pool, so start returns at once. The loop waits for the first delay
    // before its first cycle.
    m.start = [](AppState& app) { app.pool.post([&app] { scheduler_loop(app); }); };
    m.tray = {{"Check for episodes now", [](AppState& app) -> Result<std::string> {
                   // Returns empty text at once; the cycle runs on, and its result is logged
                   // because the Tray trigger asks for it.
                   app.spawn([&app] { run_cycle_reported(app, CycleTrigger::Tray); });
                   return std::string();
               }}};
    // The event run_cycle emits at the end of every cycle, with the counts and the result text.
    m.events = {"scheduler-cycle"};
    return m;
}

}  // namespace veltrin
