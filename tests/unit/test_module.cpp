// A module written only here: its command, table, event, background start and tray entry reach
// the program through the module list alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/kernel/commands.h"
#include "core/kernel/migrate.h"
#include "core/kernel/module.h"
#include "support/app_fixture.h"

using namespace veltrin;

namespace {

// The mutex guards `seen`, so emits made from any thread are recorded without a race.
struct Events : EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
    void emit(const std::string& name, const std::string& payload) override {
        std::lock_guard lk(mu);
        seen.emplace_back(name, payload);
    }
};

// Held per module and reached by its type through `module_state`. The flag shows whether the start
// hook has run.
struct NotesState {
    std::atomic<bool> started{false};
};

// Builds a whole module: one migration, one declared event, one command, a start hook and one tray
// entry. The test passes it to the fixture only through the module list.
Module notes_module() {
    Module m;
    m.name = "notes";
    m.migrations = {sql_migration(
        1, "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL)")};
    m.events = {"note-added"};
    m.register_commands = [](CommandTable& t) {
        t.add({"add_note",
               {{"body", ArgType::String}},
               [](const Args& a, AppState& app) -> Result<OJson> {
                   // The insert runs inside `with_db`. A failure in prepare or run is passed out,
                   // through TRY, as the command's failed result.
                   auto id = TRY(app.with_db([&](Db& db) -> Result<std::int64_t> {
                       auto st = TRY(db.prepare("INSERT INTO notes (body) VALUES (?1)"));
                       TRY_STATUS(st.bind(1, a.str("body")).run());
                       return db.last_insert_id();
                   }));
                   // The event payload carries the new row's id, which the test expects to read
                   // {"id":1}.
                   app.emit("note-added", OJson{{"id", id}});
                   return OJson(id);
               }});
    };
    m.start = [](AppState& app) { app.module_state<NotesState>().started = true; };
    m.tray = {{"Count notes", [](AppState& app) -> Result<std::string> {
                   // Counts the rows and returns the count as text, such as "1 notes".
                   auto n = TRY(app.with_db([](Db& db) -> Result<std::int64_t> {
                       auto st = TRY(db.prepare("SELECT count(*) FROM notes"));
                       TRY(st.step());
                       return st.col_int(0);
                   }));
                   return std::to_string(n) + " notes";
               }}};
    return m;
}

}  // namespace

TEST(Module, ANewModuleBringsItsCommandTableEventStartAndTrayEntry) {
    auto events = std::make_shared<Events>();
    auto modules = veltrin::test::all_modules();
    modules.push_back(notes_module());
    Services services;
    services.events = events;
    veltrin::test::AppFixture f(modules, services);
    ASSERT_TRUE(f.app) << f.error;

    // The command must appear in the command table's description, not just be callable.
    auto described = f.commands.describe();
    EXPECT_TRUE(std::any_of(described.begin(), described.end(),
                            [](const OJson& c) { return c["name"] == "add_note"; }));

    auto id = f.call("add_note", {{"body", "remember the milk"}});
    ASSERT_TRUE(id) << id.error().message();
    // This is the first insert into a new AUTOINCREMENT table, so the id is 1.
    EXPECT_EQ(*id, OJson(1));
    ASSERT_EQ(events->seen.size(), 1u);
    EXPECT_EQ(events->seen[0].first, "note-added");
    EXPECT_EQ(events->seen[0].second, R"({"id":1})");
    // Called with no arguments, the command table rejects the call because the required "body" key
    // is missing.
    EXPECT_EQ(f.error_of("add_note"), "command add_note missing required key body");

    // Building the fixture does not run start hooks. Only `start_modules` does.
    EXPECT_FALSE(f.app->module_state<NotesState>().started);
    start_modules(*f.app, f.modules);
    EXPECT_TRUE(f.app->module_state<NotesState>().started);

    // Its entry comes after those of the program's own modules.
    auto tray = tray_entries(f.modules);
    // Tray entries follow the module list. Notes was pushed last, so its entry is last, and the
    // total is the program's own entries plus one.
    ASSERT_EQ(tray.size(), tray_entries(veltrin::test::all_modules()).size() + 1);
    EXPECT_EQ(tray.back().label, "Count notes");
    auto counted = tray.back().run(*f.app);
    ASSERT_TRUE(counted);
    // The count includes the one note added earlier in this test.
    EXPECT_EQ(*counted, "1 notes");
}

TEST(Module, ItsTablesAreVersionedApartFromTheOthers) {
    auto modules = veltrin::test::all_modules();
    modules.push_back(notes_module());
    veltrin::test::AppFixture f(modules);
    ASSERT_TRUE(f.app) << f.error;
    // Each module has its own recorded version: notes is at 1 while tv is at 6.
    f.app->with_db([](Db& db) {
        EXPECT_EQ(*module_version(db, "notes"), 1);
        EXPECT_EQ(*module_version(db, "tv"), 6);
    });
}

// Work a command leaves running is waited for, however it nests, and a failing task does not take
// the process or the count with it.
TEST(SpawnedWork, WaitSpawnedReturnsOnlyWhenAllWorkIsDone) {
    veltrin::test::AppFixture fx;
    ASSERT_TRUE(fx.app) << fx.error;
    std::atomic<int> done{0};
    // The outer task ends after about 100 ms, but the task it spawns ends about 100 ms later.
    // `wait_spawned` must also wait for that nested task, so `done` reaches 2 only if it does.
    fx.app->spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fx.app->spawn([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            done.fetch_add(1);
        });
        done.fetch_add(1);
    });
    // The throwing task must neither end the process nor leave the count of pending work stuck.
    fx.app->spawn([] { throw std::runtime_error("boom"); });
    fx.app->wait_spawned();
    EXPECT_EQ(done.load(), 2);
    fx.app->wait_spawned();  // nothing running: returns at once
}

TEST(SpawnedWork, WorkRefusedWhileEndingIsNotWaitedFor) {
    veltrin::test::AppFixture fx;
    ASSERT_TRUE(fx.app) << fx.error;
    // After shutdown, the pool refuses new work. Refused work must not be counted as pending, or
    // the wait below would never return.
    fx.app->pool.shutdown();  // as when the process ends
    std::atomic<bool> ran{false};
    fx.app->spawn([&] { ran = true; });
    // The wait runs on its own thread, so a hang shows up as a timeout after 30 seconds instead of
    // a stalled test run.
    auto waited = std::async(std::launch::async, [&] { fx.app->wait_spawned(); });
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(ran.load());
}
