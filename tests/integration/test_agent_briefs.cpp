// Briefs, the proposals inbox and the medic against the fake model, the fake Prowlarr and a real
// qbittorrent-nox: plans compiled and saved, brief runs that propose or grab within their
// budgets, failing briefs that back off and pause, approvals that grab once, and the medic
// replacing a dead grab from the scheduler cycle.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/agent/briefs.h"
#include "core/agent/medic.h"
#include "core/agent/proposals.h"
#include "core/agent/run.h"
#include "core/agent/tools.h"
#include "core/downloads/grab.h"
#include "core/downloads/qbit.h"
#include "core/kernel/activity.h"
#include "core/tv/scheduler.h"
#include "fakes/fake_model.h"
#include "fakes/fake_prowlarr.h"
#include "fakes/fake_qbit.h"
#include "support/agent_support.h"
#include "support/app_fixture.h"
#include "support/qbit_fixture.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;
namespace fk = veltrin::fake;

namespace {

// Draws each character from one generator seeded once per process, so the 40-character values
// serve as distinct info hashes and the 8-character value gives each fixture its own qBittorrent
// category; the index is rng() % 16, always within the 16-character table.
std::string random_hex(std::size_t n) {
    static std::mt19937_64 rng{std::random_device{}()};
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += "0123456789abcdef"[rng() % 16];
    return h;
}

// Seconds since the Unix epoch from the system clock, the same unit the fixture's set_now and the
// ledger timestamps take.
std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A Notifier that records every notification as a (title, body) pair; brief runs can be spawned
// off the test thread, so both writing and reading take the mutex.
struct Notes : Notifier {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> list;
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lk(mu);
        list.emplace_back(title, body);
    }
    // Returns a copy made under the lock, so a test can compare it while a run might still be
    // notifying.
    std::vector<std::pair<std::string, std::string>> taken() {
        std::lock_guard lk(mu);
        return list;
    }
};

// Services with only the notifier set, handed to the AppFixture so every notification of the app
// under test lands in the shared Notes.
Services with_notes(std::shared_ptr<Notes> n) {
    Services s;
    s.notifier = std::move(n);
    return s;
}

// ---- pure rules ----

TEST(BriefRules, SanitizeKeepsOnlyWhatThePlanMayHold) {
    // Each field of the plan breaks a different limit: blank terms, more than five queries, an
    // over-long query, mixed-case and punctuated include terms, duplicate and unknown resolutions,
    // a negative size, too many seeders and over-long notes.
    HuntPlan p;
    p.queries = {"q1", "  ", "q3", "q4", "q5", "q6", "q7", std::string(100, 'x')};
    p.include = {"Foo-Bar", " ", "The.Expanse"};
    p.resolutions = {"1080P", "1080p", "999p"};
    p.maxSizeGb = -3;
    p.minSeeders = 5000;
    p.notes = std::string(600, 'n');
    auto s = sanitize_plan(p);
    // Blank queries are dropped before the count is cut, so "q1" and q3 to q6 remain: five kept
    // out of seven non-blank, and the 100-character one never reaches the list.
    EXPECT_EQ(s.queries, (std::vector<std::string>{"q1", "q3", "q4", "q5", "q6"}));
    // Include terms are lowercased and keep only letters and digits: "Foo-Bar" becomes "foobar",
    // "The.Expanse" becomes "theexpanse", and the blank one disappears.
    EXPECT_EQ(s.include, (std::vector<std::string>{"foobar", "theexpanse"}));
    // "1080P" and "1080p" fold into one entry, and "999p" is not a resolution the plan may hold.
    EXPECT_EQ(s.resolutions, (std::vector<std::string>{"1080p"}));
    // A negative size limit is raised to 0, and the seeder minimum of 5000 is lowered to 1000.
    EXPECT_EQ(s.maxSizeGb, 0);
    EXPECT_EQ(s.minSeeders, 1000);
    EXPECT_EQ(s.notes.size(), 500u);
    // The second pass checks the other end of the size range (750 cut to 500) and that a lone long
    // query is truncated to 80 characters rather than dropped.
    p.maxSizeGb = 750;
    p.queries = {std::string(100, 'x')};
    s = sanitize_plan(p);
    EXPECT_EQ(s.maxSizeGb, 500);
    EXPECT_EQ(s.queries[0].size(), 80u);
}

TEST(BriefRules, CompileReplyIsCutFromFirstOpenToLastCloseBrace) {
    // The cut runs from the first '{' to the last '}', so the nested object survives whole and the
    // prose on both sides is removed.
    EXPECT_EQ(cut_json_object("Here: {\"a\": {\"b\": 1}} hope it helps"), "{\"a\": {\"b\": 1}}");
    // With no braces, or with the last '}' before the first '{', the text is returned as it came.
    EXPECT_EQ(cut_json_object("no braces"), "no braces");
    EXPECT_EQ(cut_json_object("} before {"), "} before {");
}

TEST(BriefRules, DueByCadenceAndBackOff) {
    // A fixed clock keeps the cases exact; each case sets lastRunAt to now minus its "ago", so
    // "never run" (ago = now) gives lastRunAt 0.
    const std::int64_t now = 1'700'000'000;
    Brief b;
    b.cadenceMinutes = 60;
    // One row per rule: cadence boundary at exactly 3600 s, disabled briefs, cadences under 15
    // minutes raised to 15 (899 s not due, 900 s due), and a back-off that holds three failures
    // for longer than 2 hours but not 6, while two failures do not trigger it.
    struct Case {
        const char* what;
        bool enabled;
        std::int64_t cadence, ago, streak;
        bool due;
    } cases[] = {
        {"never run", true, 60, now, 0, true},
        {"cadence not passed", true, 60, 3599, 0, false},
        {"cadence passed", true, 60, 3600, 0, true},
        {"disabled", false, 60, 7200, 0, false},
        {"cadence 5 counts as 15", true, 5, 899, 0, false},
        {"cadence 5 counts as 15, passed", true, 5, 900, 0, true},
        {"three failures, 2 hours ago", true, 15, 7200, 3, false},
        {"three failures, 6 hours ago", true, 15, 21600, 3, true},
        {"two failures, 2 hours ago", true, 15, 7200, 2, true},
    };
    // The same Brief is reused, so every field the rule reads is set again on each case.
    for (const auto& c : cases) {
        b.enabled = c.enabled;
        b.cadenceMinutes = c.cadence;
        b.lastRunAt = now - c.ago;
        b.failStreak = c.streak;
        EXPECT_EQ(brief_due(b, now), c.due) << c.what;
    }
}

// The medic derives a hunt plan from a dead release's title and size alone; the empty braces leave
// the last field of the record default.
TEST(MedicRules, HuntPlanFromTheDeadTitle) {
    auto p =
        medic_plan({"Harbor.Lights.of.Old.UK.S02E05.1080p.WEB.x264-GRP", "h", 600'000'000, {}});
    EXPECT_EQ(p.queries.size(), 1u);
    // Only these four terms survive from the title: the expected list drops "of", "uk", the
    // resolution and the group, and keeps the episode tag lowercased.
    EXPECT_EQ(p.include, (std::vector<std::string>{"harbor", "lights", "old", "s02e05"}));
    EXPECT_EQ(p.resolutions, (std::vector<std::string>{"1080p"}));
    // Size limits grow with the dead grab: a 600 MB grab gives a 3 GB limit, a 4 GB grab an 8 GB
    // one.
    EXPECT_EQ(p.maxSizeGb, 3);
    EXPECT_EQ(p.minSeeders, 5);
    EXPECT_TRUE(p.exclude.empty());

    auto q = medic_plan({"Station 19 Rescue 2019", "h", 4'000'000'000, {}});
    // The trailing year "2019" is not among the include terms, while the number 19 is.
    EXPECT_EQ(q.include, (std::vector<std::string>{"station", "19", "rescue"}));
    EXPECT_EQ(q.maxSizeGb, 8);
    // A release written with capitals passes the include terms.
    EXPECT_EQ(
        check_plan(p, "Harbor.Lights.of.Old.UK.S02E05.1080p.WEB.x265-LIVE", 1'000'000'000, 40),
        std::nullopt);
}

// ---- against the fakes ----

class Briefs : public ::testing::Test {
  protected:
    // Shared with the AppFixture through with_notes, so the test sees what the app notifies.
    std::shared_ptr<Notes> notes = std::make_shared<Notes>();
    AppFixture fx{all_modules(), with_notes(notes)};
    fk::FakeModel model;
    fk::FakeProwlarr prowlarr;
    // Set in SetUp from QbitProcess::shared: one qbittorrent-nox serves several tests, which is
    // why each fixture has its own random category.
    QbitProcess* qbt = nullptr;
    std::string category = "briefs-" + random_hex(8);
    // The id Prowlarr assigned to the one indexer; tests use it to serve releases.
    std::int32_t indexer = 0;

    // Fails the test early when the app or qbittorrent-nox cannot start, with the reason the
    // helper reported.
    void SetUp() override {
        ASSERT_TRUE(fx.app) << fx.error;
        std::string why;
        qbt = QbitProcess::shared(&why);
        ASSERT_NE(qbt, nullptr) << why;
        fk::Indexer ix;
        ix.name = "Public One";
        // The indexer answers every query, so a search for any text returns whatever releases the
        // test set.
        ix.match_any_query = true;
        indexer = prowlarr.add_indexer(ix);
        // Points the app at the fakes and the real qBittorrent; adds are paused, and a free-disk
        // minimum of 0 keeps a disk check from refusing grabs on the test machine.
        ASSERT_TRUE(fx.configure([&](Config& c) {
            c.prowlarrUrl = prowlarr.url();
            c.prowlarrApiKey = prowlarr.api_key();
            c.qbitUrl = qbt->url();
            c.qbitUsername = qbt->username();
            c.qbitPassword = qbt->password();
            c.qbitCategory = category;
            c.addPaused = true;
            c.agentBaseUrl = model.url();
            c.agentMinFreeDiskGb = 0;
        }));
        // The app's clock starts at wall time, so ledger rows written with wall_now and the app's
        // own timestamps agree.
        fx.set_now(wall_now());
    }

    // Runs a command expecting success; on failure it records the error and returns a null OJson
    // so the test can go on and report further differences.
    OJson ok(const std::string& name, const Json& args = Json::object()) {
        auto r = fx.call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        return r ? *r : OJson();
    }

    // Saves an enabled brief with cadence 60 and returns its new id; defaults are 3 grabs, 15 GB
    // per run and 30 GB per day, and a null plan becomes a single "arrival" query.
    std::int64_t save(const std::string& name, const std::string& mode, int grabs = 3,
                      double gb_run = 15, double gb_day = 30, Json plan = {}) {
        if (plan.is_null()) plan = {{"queries", {"arrival"}}};
        return ok("brief_save", {{"name", name},
                                 {"prompt", "films called Arrival"},
                                 {"plan", plan},
                                 {"cadenceMinutes", 60},
                                 {"mode", mode},
                                 {"maxGrabsPerRun", grabs},
                                 {"maxGbPerRun", gb_run},
                                 {"maxGbPerDay", gb_day},
                                 {"enabled", true}})
            .get<std::int64_t>();
    }

    // Asks qBittorrent for the torrents in this fixture's category; the body is parsed without
    // exceptions, so an unreadable or non-array answer gives an empty set.
    std::set<std::string> torrents_in_category() {
        auto body = qbt->api("GET", "/api/v2/torrents/info", "category=" + category);
        std::set<std::string> out;
        auto list = Json::parse(body, nullptr, false);
        if (list.is_array())
            for (const auto& t : list) out.insert(t["hash"].get<std::string>());
        return out;
    }
    // Polls up to 100 times at 50 ms (about 5 s), since qBittorrent lists an add a moment after
    // accepting it; the last set read is returned, so a mismatch shows what was there.
    std::set<std::string> torrents_become(const std::set<std::string>& want) {
        std::set<std::string> got;
        for (int i = 0; i < 100; ++i) {
            got = torrents_in_category();
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return got;
    }
    // Reads the latest 100 activity entries and keeps the messages of one kind, in the order
    // list_activity returns them.
    std::vector<std::string> messages(const std::string& kind) {
        std::vector<std::string> out;
        auto list = fx.app->with_db([](Db& db) { return list_activity(db, 100); });
        for (const auto& a : *list)
            if (a.kind == kind) out.push_back(a.message);
        return out;
    }
    bool logged(const std::string& kind, const std::string& message) {
        auto m = messages(kind);
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    // Returns the first column of the first row, or -1 when the statement cannot be prepared or
    // yields no row.
    std::int64_t scalar(const std::string& sql) {
        return fx.app->with_db([&](Db& db) {
            auto st = db.prepare(sql);
            return st && *st->step() ? st->col_int(0) : -1;
        });
    }
    // Finds a brief by id in the full list; a missing one is a test failure, and a default Brief
    // is returned so the caller's checks fail rather than crash.
    Brief brief(std::int64_t id) {
        auto list = fx.app->with_db([](Db& db) { return list_briefs(db); });
        for (auto& b : *list)
            if (b.id == id) return b;
        ADD_FAILURE() << "no brief " << id;
        return {};
    }
    // The model of one hunt: search, act on the results whose titles contain the parts, report.
    void script_hunt(const std::string& query, const std::string& tool,
                     std::vector<std::string> parts) {
        // The first model reply is always the search; every later reply comes from the fallback.
        model.script({fk::call("search_releases", {{"query", query}})});
        // The step counter lives in a shared_ptr because the fallback is copied into the fake
        // model and must keep its count across calls.
        auto step = std::make_shared<std::size_t>(0);
        // Each call before the parts run out acts on one part in order; after that the model ends
        // the run with a plain message.
        model.set_fallback([step, tool, parts](const Json& req) {
            if (*step < parts.size()) {
                // The search answer is the first tool answer; later answers are the actions'.
                Json search;
                // The first tool message is the search answer; its JSON sits between the first and
                // last newline, inside the wrapper lines around tool data.
                for (const auto& m : req["messages"])
                    if (m.value("role", "") == "tool" && search.is_null()) {
                        std::string c = m["content"];
                        auto s = c.find('\n'), e = c.rfind('\n');
                        search = Json::parse(c.substr(s + 1, e - s - 1), nullptr, false);
                    }
                // A part that matches no title sends the id "missing"; when several titles match,
                // the last one wins.
                std::string id = "missing";
                for (const auto& r : search["results"])
                    if (r["title"].get<std::string>().find(parts[*step]) != std::string::npos)
                        id = r["id"];
                // The step advances even when nothing matched, so each part is tried once.
                ++*step;
                return fk::call(tool, {{"result_id", id}, {"reason", "fits the brief"}});
            }
            return fk::say("Done with this brief.");
        });
    }
};

// The model answers the compile request with prose around a JSON object, which the command must
// cut out and sanitize.
TEST_F(Briefs, CompileTakesThePlanOutOfProseAndGivesUpAfterTwoAttempts) {
    model.script(
        {fk::say("Sure! {\"queries\": [\"ufc 300\", \" \"], \"include\": [\"UFC\"], "
                 "\"resolutions\": [\"1080p\"], \"minSeeders\": 5} Enjoy.")});
    // The blank query is dropped, "UFC" is lowercased, and the fields the reply left out get their
    // defaults (empty exclude, size 0.0, empty notes).
    auto plan = ok("compile_brief", {{"prompt", "UFC 300 main card in 1080p"}});
    EXPECT_EQ(plan, OJson::parse(R"({"queries":["ufc 300"],"include":["ufc"],"exclude":[],
        "resolutions":["1080p"],"maxSizeGb":0.0,"minSeeders":5,"notes":""})"));
    // Compiling sends no tools; the first message is the compile prompt and the second carries the
    // user's text after "Brief: ".
    auto req = model.requests().at(0);
    EXPECT_FALSE(req.contains("tools"));
    EXPECT_EQ(req["messages"][0]["content"], compile_prompt());
    EXPECT_EQ(req["messages"][1]["content"], "Brief: UFC 300 main card in 1080p");

    model.clear_requests();
    // Both attempts give a plan with no usable query, so the command fails after exactly two chat
    // calls with the second attempt's reason.
    model.script({fk::say("{\"queries\": [\"  \"]}"), fk::say("{\"queries\": []}")});
    EXPECT_EQ(fx.error_of("compile_brief", {{"prompt", "x"}}),
              "could not compile the brief into a plan: compiled plan had no queries");
    EXPECT_EQ(model.chat_calls(), 2u);

    // A reply that is not JSON, then a plan whose queries is a string: the error reported is the
    // type error of the last attempt.
    model.script({fk::say("not json"), fk::say("{\"queries\": \"one\"}")});
    EXPECT_EQ(fx.error_of("compile_brief", {{"prompt", "x"}})
                  .rfind("could not compile the brief into a plan: invalid type", 0),
              0u);

    // A model failure ends the command at once.
    model.clear_requests();
    // A model error is not retried: one chat call and the status in the message.
    model.script({fk::raw("{}", 500)});
    EXPECT_EQ(fx.error_of("compile_brief", {{"prompt", "x"}}).rfind("agent model error 500", 0),
              0u);
    EXPECT_EQ(model.chat_calls(), 1u);

    // With the agent switched off the command refuses before any model call.
    ASSERT_TRUE(fx.configure([](Config& c) { c.agentEnabled = false; }));
    EXPECT_EQ(fx.error_of("compile_brief", {{"prompt", "x"}}), "the agent is disabled in Settings");
}

TEST_F(Briefs, SaveClampsRefusesAndUpdates) {
    // Every limit in base is out of range, and "AUTO" is not an accepted mode spelling; the same
    // record is reused for the update below.
    Json base = {{"name", "Films"},     {"prompt", "p"},      {"plan", {{"queries", {"q"}}}},
                 {"cadenceMinutes", 5}, {"mode", "AUTO"},     {"maxGrabsPerRun", 0},
                 {"maxGbPerRun", 900},  {"maxGbPerDay", 0.5}, {"enabled", true}};
    Json no_name = base, no_query = base;
    no_name["name"] = " \n ";
    no_query["plan"] = {{"queries", {" "}}};
    // A name of only whitespace counts as missing, as does a plan whose only query is blank.
    EXPECT_EQ(fx.error_of("brief_save", no_name), "the brief needs a name");
    EXPECT_EQ(fx.error_of("brief_save", no_query), "the plan needs at least one search query");

    auto id = ok("brief_save", base).get<std::int64_t>();
    auto b = brief(id);
    // Cadence 5 is raised to 15, "AUTO" falls back to propose, 0 grabs rise to 1, 900 GB per run
    // falls to 200, and 0.5 GB per day rises to 1.
    EXPECT_EQ(b.cadenceMinutes, 15);
    EXPECT_EQ(b.mode, "propose");
    EXPECT_EQ(b.maxGrabsPerRun, 1);
    EXPECT_EQ(b.maxGbPerRun, 200);
    EXPECT_EQ(b.maxGbPerDay, 1);
    EXPECT_TRUE(logged("agent", "Brief \"Films\" created (propose mode)"));

    // A paused brief saved enabled loses its pause and its failures.
    fx.app->with_db([&](Db& db) {
        // Pauses the brief directly in the database, as the grab ceiling would, to show that
        // saving it enabled clears the pause and the failure streak.
        ASSERT_TRUE(db.exec(fmt::format(
            "UPDATE briefs SET enabled = 0, paused_reason = 'x', fail_streak = 4 WHERE id = {}",
            id)));
    });
    // Saving with an id updates that brief and returns the same id; lowercase "auto" is kept as
    // the mode.
    Json update = base;
    update["id"] = id;
    update["mode"] = "auto";
    EXPECT_EQ(ok("brief_save", update), id);
    b = brief(id);
    EXPECT_EQ(b.mode, "auto");
    EXPECT_TRUE(b.enabled);
    EXPECT_EQ(b.pausedReason, std::nullopt);
    EXPECT_EQ(b.failStreak, 0);
    EXPECT_TRUE(logged("agent", "Brief \"Films\" updated"));

    // Deleting returns null, leaves the list empty, and a later run of the same id finds no brief.
    EXPECT_EQ(ok("brief_delete", {{"id", id}}), OJson(nullptr));
    EXPECT_EQ(ok("briefs_list"), OJson::array());
    EXPECT_EQ(fx.error_of("brief_run_now", {{"id", id}}), "brief not found");
}

TEST_F(Briefs, ProposeBriefFillsTheInboxAndApprovalGrabsIntoQbittorrent) {
    // Two releases of the same film, 1080p and 2160p, both seeded above the plan's defaults.
    const std::string h1 = random_hex(40), h2 = random_hex(40);
    prowlarr.set_releases(
        indexer,
        {fk::make_release("Arrival.2016.1080p.BluRay.x264-GRP", 9'000'000'000, 120, h1, {2000}),
         fk::make_release("Arrival.2016.2160p.WEB.x265-OTH", 12'000'000'000, 30, h2, {2000})});
    auto id = save("Arrival", "propose");
    // Two memory rows with timestamps 1 and 2; the system prompt must list the newer one first.
    fx.app->with_db([&](Db& db) {
        ASSERT_TRUE(db.exec(fmt::format(
            "INSERT INTO brief_memory (brief_id, key, value, ts) VALUES ({0}, 'older', 'a', 1), "
            "({0}, 'newer', 'b', 2)",
            id)));
    });
    // The model proposes the 1080p release first and the 2160p one second.
    script_hunt("arrival", "propose_release", {"1080p", "2160p"});

    // A manual run returns at once and runs in the background; wait_spawned waits for it before
    // the checks.
    EXPECT_EQ(ok("brief_run_now", {{"id", id}}), OJson(nullptr));
    fx.app->wait_spawned();

    // The run's opening: the system message with the plan, the mode and the memory.
    auto first = model.requests().at(0);
    // The whole system message must equal brief_system_prompt with the memory wrapped as untrusted
    // tool data, in newest-first order.
    std::string system = first["messages"][0]["content"];
    EXPECT_EQ(system, brief_system_prompt(brief(id),
                                          "<tool_data trust=\"untrusted\">\n"
                                          R"([{"key":"newer","value":"b"},)"
                                          R"({"key":"older","value":"a"}])"
                                          "\n</tool_data>"));
    EXPECT_NE(system.find("PROPOSE mode"), std::string::npos);
    EXPECT_EQ(first["messages"][1]["content"], "Run this brief now.");
    // In propose mode the model is not offered the grab tool.
    for (const auto& t : first["tools"]) EXPECT_NE(t["function"]["name"], "grab_release");

    // Both releases are the same content: the second proposal refreshed the first.
    auto inbox = ok("proposals_list");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM proposals"), 1);
    EXPECT_EQ(inbox[0]["briefId"], id);
    EXPECT_EQ(inbox[0]["briefName"], "Arrival");
    EXPECT_EQ(inbox[0]["status"], "pending");
    EXPECT_EQ(inbox[0]["reason"], "fits the brief");
    EXPECT_EQ(inbox[0]["contentKey"], "item:arrival:2016");
    EXPECT_EQ(inbox[0]["result"]["title"], "Arrival.2016.2160p.WEB.x265-OTH");
    EXPECT_EQ(inbox[0]["result"]["size"], 12'000'000'000);
    auto b = brief(id);
    // The model's last message becomes the brief's report, and a run that ends normally leaves the
    // failure streak at 0.
    EXPECT_EQ(b.lastReport, "Done with this brief.");
    EXPECT_EQ(b.failStreak, 0);
    EXPECT_TRUE(logged("agent", "[brief: Arrival] run finished — 0 grabbed, 2 proposed"));
    // Proposals alone send no notification.
    EXPECT_TRUE(notes->taken().empty());

    const auto pid = inbox[0]["id"].get<std::int64_t>();
    // Approval grabs the stored record and answers with its title; the ledger row carries the
    // brief, content key, size and info hash.
    EXPECT_EQ(ok("proposal_resolve", {{"id", pid}, {"approve", true}}),
              "Grabbed Arrival.2016.2160p.WEB.x265-OTH");
    EXPECT_EQ(torrents_become({h2}), std::set<std::string>{h2});
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM grab_ledger WHERE brief_id = {} AND "
                                 "content_key = 'item:arrival:2016' AND size = 12000000000 AND "
                                 "info_hash = '{}'",
                                 id, h2)),
              1);
    EXPECT_TRUE(logged("agent", "Approved proposal: Arrival.2016.2160p.WEB.x265-OTH"));
    EXPECT_EQ(ok("proposals_list"), OJson::array());
    // A resolved proposal cannot be resolved again, whether approved or dismissed.
    EXPECT_EQ(fx.error_of("proposal_resolve", {{"id", pid}, {"approve", true}}),
              "proposal not found or already resolved");
    EXPECT_EQ(fx.error_of("proposal_resolve", {{"id", pid}, {"approve", false}}),
              "proposal not found or already resolved");
}

TEST_F(Briefs, DismissFailedGrabAndDeletedBrief) {
    // Two proposals written by hand: one of a brief id with no brief, one whose stored record is
    // not JSON and which was seen a second later.
    const std::int64_t now = fx.app->now();
    fx.app->with_db([&](Db& db) {
        // The doubled braces are fmt escapes, so the stored record is {"title":"A.2001"}, which
        // has no magnet or URL.
        ASSERT_TRUE(db.exec(fmt::format(
            "INSERT INTO proposals (brief_id, content_key, result_json, reason, status, "
            "first_seen, "
            "last_seen) VALUES (77, 'item:a', '{{\"title\":\"A.2001\"}}', 'r', 'pending', {0}, "
            "{0}), (NULL, 'item:b', 'not json', NULL, 'pending', {0}, {1})",
            now, now + 1)));
    });
    auto inbox = ok("proposals_list");
    ASSERT_EQ(inbox.size(), 2u);
    // The list is ordered by last_seen, newest first, so the row seen at now + 1 leads; its
    // unreadable record is shown as null.
    EXPECT_EQ(inbox[0]["contentKey"], "item:b");  // newest first
    EXPECT_EQ(inbox[0]["result"], OJson(nullptr));
    EXPECT_EQ(inbox[1]["briefId"], 77);
    // Brief 77 does not exist, so its name is null while the id is kept.
    EXPECT_EQ(inbox[1]["briefName"], OJson(nullptr));
    const auto a = inbox[1]["id"].get<std::int64_t>(), bad = inbox[0]["id"].get<std::int64_t>();

    // Approving the unreadable record fails with the parse error; approving the record with no
    // link fails before any grab.
    EXPECT_EQ(
        fx.error_of("proposal_resolve", {{"id", bad}, {"approve", true}}).rfind("bad json: ", 0),
        0u);
    EXPECT_EQ(fx.error_of("proposal_resolve", {{"id", a}, {"approve", true}}),
              "this release has no usable magnet link or download URL");
    // A failed approval leaves the proposal pending; only dismissing removes it from the list.
    EXPECT_EQ(ok("proposals_list").size(), 2u);  // both still pending
    EXPECT_EQ(ok("proposal_resolve", {{"id", a}, {"approve", false}}), "dismissed");
    EXPECT_EQ(ok("proposals_list").size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger"), 0);
}

TEST_F(Briefs, TwoApprovalsAtOnceGrabOnce) {
    const std::string h = random_hex(40);
    // A proposal whose record has a magnet and size, with no brief id, so the grab depends only on
    // the record.
    OJson record = {{"title", "Solaris.1972.1080p.BluRay-GRP"},
                    {"size", 2'000'000'000},
                    {"magnetUrl", "magnet:?xt=urn:btih:" + h + "&dn=solaris"},
                    {"infoHash", h}};
    fx.app->with_db([&](Db& db) {
        auto st = db.prepare(
            "INSERT INTO proposals (content_key, result_json, status, first_seen, last_seen) "
            "VALUES ('item:solaris:1972', ?1, 'pending', 1, 1)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, compact(record)).run());
    });
    const auto id = ok("proposals_list")[0]["id"].get<std::int64_t>();
    // Each thread writes only its own slot, so the answers need no lock.
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    // Four approvals of one proposal race; exactly one may grab and the other three must find it
    // already resolved.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            auto r = fx.call("proposal_resolve", {{"id", id}, {"approve", true}});
            answers[i] = r ? r->get<std::string>() : r.error().message();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "Grabbed Solaris.1972.1080p.BluRay-GRP"),
              1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "proposal not found or already resolved"),
              3);
    // One ledger row and one torrent confirm that the losers sent nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger"), 1);
    EXPECT_EQ(torrents_become({h}), std::set<std::string>{h});
}

TEST_F(Briefs, AutoBriefGrabsWithinItsCapsAndNotifies) {
    std::vector<OJson> releases;
    std::vector<std::string> hashes;
    // Four 4 GB episodes with their own hashes, so each grab can be told apart in qBittorrent.
    for (int i = 1; i <= 4; ++i) {
        hashes.push_back(random_hex(40));
        releases.push_back(fk::make_release(fmt::format("Nebula.S01E0{}.1080p.WEB.x264-GRP", i),
                                            4'000'000'000, 50, hashes.back(), {5000}));
    }
    prowlarr.set_releases(indexer, releases);
    // Two grabs per run, 10 GB per run, 10 GB per day: the third grab breaks the count, and a
    // second run is stopped by the day's budget after one more grab.
    auto id = save("Nebula", "auto", 2, 10, 10, {{"queries", {"nebula"}}, {"include", {"Nebula"}}});
    // The model tries E01, E02 and E03: E01 and E02 reach the limit of two grabs, and E03 is
    // refused.
    script_hunt("nebula", "grab_release", {"E01", "E02", "E03"});
    ok("brief_run_now", {{"id", id}});
    fx.app->wait_spawned();
    EXPECT_EQ(torrents_become({hashes[0], hashes[1]}),
              (std::set<std::string>{hashes[0], hashes[1]}));
    // Collects the error answers the model saw in any request; exactly one refusal, the per-run
    // count, is expected.
    std::vector<std::string> results;
    for (const auto& req : model.requests())
        if (auto a = last_tool_answer(req); a.is_object() && a.contains("error"))
            results.push_back(a["error"]);
    EXPECT_EQ(results, std::vector<std::string>{"grab budget exhausted for this run"});
    EXPECT_TRUE(logged("agent", "[brief: Nebula] run finished — 2 grabbed, 0 proposed"));
    EXPECT_TRUE(logged(
        "agent",
        "[brief: Nebula] grabbed Nebula.S01E01.1080p.WEB.x264-GRP · 4.0 GB · fits the brief"));
    // An auto run that grabbed sends one notification with the count.
    EXPECT_EQ(notes->taken(), (std::vector<std::pair<std::string, std::string>>{
                                  {"Veltrin brief: Nebula", "2 release(s) grabbed"}}));
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM grab_ledger WHERE brief_id = {}", id)), 2);

    // Ten minutes later the day's 10 GB hold 8 GB: a 4 GB episode is refused.
    fx.set_now(fx.app->now() + 600);
    model.clear_requests();
    script_hunt("nebula 1080p", "grab_release", {"E03"});
    ok("brief_run_now", {{"id", id}});
    fx.app->wait_spawned();
    results.clear();
    for (const auto& req : model.requests())
        if (auto a = last_tool_answer(req); a.is_object() && a.contains("error"))
            results.push_back(a["error"]);
    EXPECT_EQ(results, std::vector<std::string>{"brief's 10 GB daily budget exhausted"});
    EXPECT_EQ(torrents_in_category().size(), 2u);

    // A day later the budget is free again.
    fx.set_now(fx.app->now() + 86400);
    model.clear_requests();
    script_hunt("nebula s01", "grab_release", {"E03"});
    ok("brief_run_now", {{"id", id}});
    fx.app->wait_spawned();
    EXPECT_EQ(torrents_become({hashes[0], hashes[1], hashes[2]}).size(), 3u);
}

// The day's sum counts every row's size and lets none take away: 25 GB grabbed and a row that
// claims -40 GB (as an older version could store) leave 5 GB of a 30 GB day.
TEST_F(Briefs, NoRowLowersTheDaysSum) {
    // Episode sizes 10, 4 and 2 GB, grabbed in that order against a 30 GB day and a 15 GB run.
    std::vector<OJson> releases;
    std::vector<std::string> hashes;
    const std::int64_t sizes[] = {10'000'000'000, 4'000'000'000, 2'000'000'000};
    for (int i = 0; i < 3; ++i) {
        hashes.push_back(random_hex(40));
        releases.push_back(fk::make_release(fmt::format("Orbit.S01E0{}.1080p.WEB.x264-GRP", i + 1),
                                            sizes[i], 50, hashes.back(), {5000}));
    }
    prowlarr.set_releases(indexer, releases);
    auto id = save("Orbit", "auto", 3, 15, 30, {{"queries", {"orbit"}}});
    const std::int64_t now = fx.app->now();
    fx.app->with_db([&](Db& db) {
        // Ledger rows from earlier in the day: 25 GB, -40 GB and 0 GB; the day counts 25 GB, since
        // the negative row takes nothing away.
        ASSERT_TRUE(record_grab(db, now - 7200, "item:earlier", id, "Earlier", std::nullopt,
                                25'000'000'000));
        ASSERT_TRUE(
            record_grab(db, now - 3600, "item:lie", id, "Lie", std::nullopt, -40'000'000'000));
        ASSERT_TRUE(record_grab(db, now - 1800, "item:zero", id, "Zero", std::nullopt, 0));
    });
    // The hunt tries all three episodes in order, traced in the comment below.
    script_hunt("orbit", "grab_release", {"E01", "E02", "E03"});
    ok("brief_run_now", {{"id", id}});
    fx.app->wait_spawned();

    // 25 + 10 is past 30; 25 + 4 is not; 29 + 2 is.
    std::vector<std::string> refusals;
    for (const auto& req : model.requests())
        if (auto a = last_tool_answer(req); a.is_object() && a.contains("error"))
            refusals.push_back(a["error"]);
    // E01 and E03 are refused for the day's budget; only E02 reaches qBittorrent.
    EXPECT_EQ(refusals, (std::vector<std::string>{"brief's 30 GB daily budget exhausted",
                                                  "brief's 30 GB daily budget exhausted"}));
    EXPECT_EQ(torrents_become({hashes[1]}), std::set<std::string>{hashes[1]});
    EXPECT_TRUE(logged("agent", "[brief: Orbit] run finished — 1 grabbed, 0 proposed"));
}

// A hostile indexer's sizes (0, -1, missing, 2^63) in an auto brief and a propose brief: every
// release of unknown size is refused, the one of known size is grabbed or proposed.
TEST_F(Briefs, ReleasesOfUnknownSizeAreNeitherGrabbedNorProposed) {
    // A second indexer that also answers every query, for the 2^63 release.
    fk::Indexer second;
    second.name = "Public Two";
    second.match_any_query = true;
    const std::int32_t other = prowlarr.add_indexer(second);
    const std::string unknown = "size unknown — refusing under a GB budget";
    // The same check runs for an auto brief (Comet) and a propose brief (Nova); different shows
    // keep their content keys and titles apart.
    for (const std::string mode : {"auto", "propose"}) {
        SCOPED_TRACE(mode);
        const std::string show = mode == "auto" ? "Comet" : "Nova";
        struct Served {
            const char* part;
            std::optional<OJson> size;
        };
        // Sizes that cannot count toward a GB budget (zero, negative, missing, 2^63) and one real
        // 3 GB size.
        const Served served[] = {{"Zero", OJson(0)},
                                 {"Minus", OJson(-1)},
                                 {"Missing", std::nullopt},
                                 {"Absurd", OJson(std::uint64_t{1} << 63)},
                                 {"Known", OJson(3'000'000'000LL)}};
        std::vector<OJson> first_served, second_served;
        std::string known_hash;
        for (const auto& sv : served) {
            const std::string hash = random_hex(40);
            // The release is built with size 1 and then its size is replaced or removed, so only
            // the served value differs.
            OJson r = fk::make_release(fmt::format("{}.{}.2022.1080p.WEB-GRP", show, sv.part), 1,
                                       60, hash, {2000});
            if (sv.size)
                r["size"] = *sv.size;
            else
                r.erase("size");
            // The 2^63 release has an indexer of its own: an answer that cannot be read would
            // hide the others.
            (std::string(sv.part) == "Absurd" ? second_served : first_served).push_back(r);
            if (std::string(sv.part) == "Known") known_hash = hash;
        }
        prowlarr.set_releases(indexer, first_served);
        prowlarr.set_releases(other, second_served);
        auto id = save(show, mode, 10, 200, 500, {{"queries", {show}}});
        const std::string tool = mode == "auto" ? "grab_release" : "propose_release";
        model.clear_requests();
        script_hunt(show, tool, {".Zero.", ".Minus.", ".Missing.", ".Absurd.", ".Known."});
        ok("brief_run_now", {{"id", id}});
        fx.app->wait_spawned();

        // Answers that are not search results are the answers to the five actions; a success
        // carries no "error" and is written "(ok)".
        std::vector<std::string> answers;
        for (const auto& req : model.requests())
            if (auto a = last_tool_answer(req); a.is_object() && !a.contains("results"))
                answers.push_back(a.value("error", std::string("(ok)")));
        EXPECT_EQ(answers, (std::vector<std::string>{unknown, unknown, unknown, unknown, "(ok)"}));
        if (mode == "auto") {
            EXPECT_EQ(torrents_become({known_hash}), std::set<std::string>{known_hash});
            EXPECT_EQ(scalar(fmt::format(
                          "SELECT COUNT(*) FROM grab_ledger WHERE brief_id = {} AND size = {}", id,
                          3'000'000'000LL)),
                      1);
        } else {
            auto inbox = ok("proposals_list");
            ASSERT_EQ(inbox.size(), 1u);
            EXPECT_EQ(inbox[0]["result"]["title"], show + ".Known.2022.1080p.WEB-GRP");
        }
    }
    // Across both modes the ledger holds one row: only the auto grab writes to it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger"), 1);
}

// Approving a proposal whose record has no known size is refused before anything is sent: the
// proposal stays pending, and qBittorrent and the ledger stay empty.
TEST_F(Briefs, ApprovalRefusesAProposalOfUnknownSize) {
    // The same refusal text as for brief runs, now expected from approval.
    const std::string unknown = "size unknown — refusing under a GB budget";
    struct Case {
        const char* what;
        std::optional<OJson> size;
        bool grabbed;
    };
    // Each case stores one record; only the known size may be grabbed, and a size written as text
    // counts as unknown.
    const Case cases[] = {
        {"zero", OJson(0), false},
        {"negative", OJson(-1), false},
        {"missing", std::nullopt, false},
        {"null", OJson(nullptr), false},
        {"2^63", OJson(std::uint64_t{1} << 63), false},
        {"a text", OJson("2000000000"), false},
        {"known", OJson(2'000'000'000LL), true},
    };
    auto id = save("Approvals", "propose");
    std::string known_hash;
    std::map<std::int64_t, const Case*> by_row;
    for (const auto& c : cases) {
        const std::string hash = random_hex(40);
        if (c.grabbed) known_hash = hash;
        // The title includes a hash prefix, so every case has its own content key and none
        // replaces another.
        const std::string title = fmt::format("Approve.{}.2003.1080p.WEB-GRP", hash.substr(0, 6));
        OJson record = {{"title", title},
                        {"magnetUrl", "magnet:?xt=urn:btih:" + hash + "&dn=approve"},
                        {"infoHash", hash}};
        if (c.size) record["size"] = *c.size;
        fx.app->with_db([&](Db& db) {
            auto st = db.prepare(
                "INSERT INTO proposals (brief_id, content_key, result_json, status, first_seen, "
                "last_seen) VALUES (?1, ?2, ?3, 'pending', 1, 1)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(
                st->bind(1, id).bind(2, content_key_of(title)).bind(3, compact(record)).run());
            // Maps each new proposal row to its case, so the answers can be checked in row order.
            by_row[db.last_insert_id()] = &c;
        });
    }
    for (const auto& [row, c] : by_row) {
        auto answer = fx.call("proposal_resolve", {{"id", row}, {"approve", true}});
        if (c->grabbed) {
            EXPECT_TRUE(answer) << c->what << ": " << answer.error().message();
        } else {
            // A success is turned into "(grabbed)" so it fails the comparison with the case named.
            EXPECT_EQ(answer ? "(grabbed)" : answer.error().message(), unknown) << c->what;
        }
    }
    // Only the known-size record reached qBittorrent and the ledger, and the six refused proposals
    // stay pending.
    EXPECT_EQ(torrents_become({known_hash}), std::set<std::string>{known_hash});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger WHERE size = 2000000000"), 1);
    EXPECT_EQ(ok("proposals_list").size(), std::size(cases) - 1);
}

TEST_F(Briefs, FailingBriefBacksOffAndTheGrabCeilingPausesIt) {
    auto id = save("Flaky", "propose");
    // Every chat request fails with 500, so each brief run fails.
    model.set_route_fault("/v1/chat/completions", fk::Fault{.status = 500, .body = "down"});
    std::int64_t t0 = fx.app->now();
    // One pass an hour: each pass finds the brief due and adds one to its failure streak.
    for (int i = 1; i <= 3; ++i) {
        fx.set_now(t0 + i * 3600);
        brief_pass(*fx.app);
        EXPECT_EQ(brief(id).failStreak, i);
    }
    EXPECT_EQ(messages("error").size(), 3u);
    EXPECT_EQ(messages("error")[0].rfind("[brief: Flaky] run failed: agent model error 500", 0),
              0u);
    // The chat count after three failures, used to show the back-off pass below sends nothing.
    const auto calls = model.chat_calls();
    // Backing off: an hour later (cadence passed) nothing runs; six hours after the last run it
    // does.
    fx.set_now(t0 + 3 * 3600 + 7200);
    brief_pass(*fx.app);
    EXPECT_EQ(model.chat_calls(), calls);
    fx.set_now(t0 + 3 * 3600 + 21600);
    model.set_route_fault("/v1/chat/completions", {});
    model.script({fk::say("Nothing new.")});
    brief_pass(*fx.app);
    EXPECT_EQ(model.chat_calls(), calls + 1);
    auto b = brief(id);
    // A successful run resets the streak to 0 and stores the new report.
    EXPECT_EQ(b.failStreak, 0);
    EXPECT_EQ(b.lastReport, "Nothing new.");

    // Eight grabs in the last day reach the ceiling of a brief with 2 grabs per run.
    fx.app->with_db([&](Db& db) {
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(record_grab(db, fx.app->now() - 3600, fmt::format("item:x{}", i), id, "X",
                                    std::nullopt, 1));
    });
    // Saving again with the id enables the brief and sets 2 grabs per run, which the pause message
    // reports as a ceiling of 8.
    ASSERT_EQ(ok("brief_save", {{"id", id},
                                {"name", "Flaky"},
                                {"prompt", "p"},
                                {"plan", {{"queries", {"q"}}}},
                                {"cadenceMinutes", 15},
                                {"mode", "propose"},
                                {"maxGrabsPerRun", 2},
                                {"maxGbPerRun", 5},
                                {"maxGbPerDay", 5},
                                {"enabled", true}}),
              id);
    // The next pass pauses the brief before any model call, disables it, and logs both the pause
    // and the failed run.
    fx.set_now(fx.app->now() + 3600);
    model.clear_requests();
    brief_pass(*fx.app);
    EXPECT_EQ(model.chat_calls(), 0u);
    b = brief(id);
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(b.pausedReason, "auto-paused: 8 grabs in 24h (ceiling 8)");
    EXPECT_TRUE(logged("error", "[brief: Flaky] auto-paused: 8 grabs in 24h (ceiling 8)"));
    EXPECT_TRUE(
        logged("error", "[brief: Flaky] run failed: auto-paused: 8 grabs in 24h (ceiling 8)"));
    // A manual run of a paused brief still meets the ceiling.
    ok("brief_run_now", {{"id", id}});
    fx.app->wait_spawned();
    EXPECT_TRUE(logged(
        "error", "[brief: Flaky] manual run failed: auto-paused: 8 grabs in 24h (ceiling 8)"));
}

TEST_F(Briefs, LoopRunsPassesAndStopsPromptly) {
    // The loop's timings are module state, so shortening them here changes how often the real loop
    // runs passes.
    auto& t = fx.app->module_state<AgentTimings>();
    t.brief_first_pass = Millis(0);
    t.brief_interval = Millis(20);
    save("Looped", "propose");
    model.set_fallback([](const Json&) { return fk::say("Nothing new."); });
    std::thread loop([&] { brief_loop(*fx.app); });
    // Waits up to 2 s for the first pass to reach the model.
    for (int i = 0; i < 200 && model.chat_calls() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(model.chat_calls(), 1u);
    // Not due again within its cadence, however many passes run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(model.chat_calls(), 1u);
    // Moving the clock an hour makes the brief due, and the next pass calls the model once more.
    fx.set_now(fx.app->now() + 3600);
    for (int i = 0; i < 200 && model.chat_calls() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(model.chat_calls(), 2u);
    // A loop waiting for its first pass an hour away ends as soon as the program does (or the
    // test hangs).
    t.brief_first_pass = Millis(3'600'000);
    std::thread waiting([&] { brief_loop(*fx.app); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fx.app->shutdown.cancel();
    loop.join();
    waiting.join();
}

TEST_F(Briefs, RunPastItsDeadlineFails) {
    // The deadline is 300 ms, while the expected failure text names a 4-minute deadline.
    fx.app->module_state<AgentTimings>().brief_deadline = Millis(300);
    auto id = save("Slow", "propose");
    // The model never answers, so only the deadline ends the run, which then counts as one
    // failure.
    model.script({fk::hang()});
    ok("brief_run_now", {{"id", id}});
    fx.app->wait_spawned();
    EXPECT_TRUE(logged(
        "error", "[brief: Slow] manual run failed: brief run exceeded its 4-minute deadline"));
    EXPECT_EQ(brief(id).failStreak, 1);
}

// Once a grab has been sent, a run stopped by its deadline reports it: the activity entry, the
// report, the notification and the failure streak match what reached qBittorrent, whether the
// deadline passed while the model thought after the grab or while qBittorrent answered the add.
TEST_F(Briefs, RunStoppedAtItsDeadlineAfterAGrabReportsTheGrab) {
    // Both cases share the short deadline; the fake qBittorrent delays its add reply 400 ms past
    // it.
    fx.app->module_state<AgentTimings>().brief_deadline = kShortDeadline;
    FakeQbit late_qbit;  // answers the add only after the deadline
    late_qbit.set_delay("/api/v2/torrents/add", kShortDeadline + Millis(400));
    struct Case {
        const char* name;
        bool late_add;
    } cases[] = {{"Thinking", false}, {"Answering", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = fmt::format("Arrival.{}.2016.1080p.BluRay-GRP", c.name);
        const std::string hash = random_hex(40);
        prowlarr.set_releases(indexer, {fk::make_release(title, 2'000'000'000, 50, hash, {2000})});
        // Only the second case moves qBittorrent to the fake; the first uses the real one so the
        // torrent can be seen.
        if (c.late_add) {
            ASSERT_TRUE(fx.configure([&](Config& cfg) {
                cfg.qbitUrl = late_qbit.url();
                cfg.qbitUsername = "admin";
                cfg.qbitPassword = "secret";
            }));
        }
        const auto id = save(c.name, "auto");
        // The first replies search and grab; every later reply hangs, so the run never finishes on
        // its own.
        model.script({search_and_grab("arrival")});
        model.set_fallback([](const Json&) { return fk::hang(); });
        ok("brief_run_now", {{"id", id}});
        fx.app->wait_spawned();

        // The fake saw exactly one add; the real server must list the torrent.
        if (c.late_add) {
            EXPECT_EQ(late_qbit.requests_to("/api/v2/torrents/add").size(), 1u);
        } else {
            EXPECT_EQ(torrents_become({hash}), std::set<std::string>{hash});
        }
        // Either way the grab is recorded, the run is logged as stopped with one grab, and no
        // failure entry is written.
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM grab_ledger WHERE brief_id = {}", id)),
                  1);
        const std::string name = c.name;
        EXPECT_TRUE(logged(
            "agent", "[brief: " + name + "] run stopped at the deadline — 1 grabbed, 0 proposed"));
        EXPECT_FALSE(logged("error", "[brief: " + name +
                                         "] manual run failed: brief run exceeded its 4-minute "
                                         "deadline"));
        // The streak stays 0 and the report names the grabbed title.
        const Brief b = brief(id);
        EXPECT_EQ(b.failStreak, 0);
        EXPECT_EQ(b.lastReport.value_or("(none)"),
                  "The run stopped at the deadline — 1 grabbed: " + title + ".");
        auto taken = notes->taken();
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back(),
                  std::make_pair("Veltrin brief: " + name, std::string("1 release(s) grabbed")));
    }
    // One notification per case.
    EXPECT_EQ(notes->taken().size(), 2u);
}

// ---- the medic, from the scheduler cycle ----

class Medic : public Briefs {
  protected:
    // A ledger grab whose magnet nobody answers (qBittorrent names it by its dn, the ledger
    // title, while it fetches metadata); dead by the clock an hour on.
    std::string add_dead(const std::string& title, std::int64_t size) {
        // A random hash that no peer serves, so qBittorrent stays fetching metadata.
        const std::string hash = random_hex(40);
        QbitClient qbit(fx.app->config(), fx.app->client);
        EXPECT_TRUE(qbit.login());
        AddTorrent add;
        add.magnet = "magnet:?xt=urn:btih:" + hash + "&dn=" + title;
        add.category = category;
        EXPECT_TRUE(qbit.add_torrent(add));
        // The ledger row has no brief id and is stamped with wall time; tests move the clock two
        // hours on before the cycle.
        fx.app->with_db([&](Db& db) {
            EXPECT_TRUE(record_grab(db, wall_now(), content_key_of(title), std::nullopt, title,
                                    hash, size));
        });
        // Waits up to 10 s for the "metaDL" state before the cycle runs.
        for (int i = 0; i < 200; ++i) {
            auto t = qbt->torrent(hash);
            if (t && (*t)["state"] == "metaDL") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return hash;
    }
};

TEST_F(Medic, AutoModeSwapsTheDeadGrabForALiveReleaseWithCapitals) {
    const std::string live = random_hex(40);
    // Two live releases; only S02E05 fits the dead grab's plan.
    prowlarr.set_releases(indexer, {fk::make_release("Dead.S02E05.1080p.WEB.x265-LIVE",
                                                     1'500'000'000, 80, live, {5000}),
                                    fk::make_release("Dead.S02E06.1080p.WEB.x265-LIVE",
                                                     1'500'000'000, 90, random_hex(40), {5000})});
    ASSERT_TRUE(fx.configure([](Config& c) { c.medicMode = "auto"; }));
    const std::string title = "Dead.S02E05.1080p.WEB.x264-NOPE";
    const std::string hash = add_dead(title, 700'000'000);
    // The demo model searches the dead title and grabs the first result not already had.
    fx.set_now(wall_now() + 2 * 3600);
    // One scheduler cycle finds the dead grab and runs the medic.
    ASSERT_TRUE(run_cycle(*fx.app));

    auto first = model.requests().at(0);
    // The medic's system prompt depends on the dead title and the mode; true is passed here for
    // the auto case.
    EXPECT_EQ(first["messages"][0]["content"], medic_prompt(title, true));
    EXPECT_EQ(first["messages"][1]["content"], "Find a replacement now.");
    // Only the episode of the dead grab passes the plan (its include terms carry s02e05).
    EXPECT_TRUE(logged(
        "agent", "Medic swapped a dead grab: " + title + " → Dead.S02E05.1080p.WEB.x265-LIVE"));
    EXPECT_TRUE(logged(
        "agent", "[medic] grabbed Dead.S02E05.1080p.WEB.x265-LIVE · 1.5 GB · best live match"));
    EXPECT_EQ(torrents_become({hash, live}), (std::set<std::string>{hash, live}));
    // The dead torrent stays, stopped (qBittorrent shows the stop a moment later).
    std::string state;
    for (int i = 0; i < 100; ++i) {
        auto t = qbt->torrent(hash);
        state = t ? (*t)["state"].get<std::string>() : "(gone)";
        if (state.starts_with("paused") || state.starts_with("stopped")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(state.starts_with("paused") || state.starts_with("stopped")) << state;
    EXPECT_EQ(notes->taken(), (std::vector<std::pair<std::string, std::string>>{
                                  {"Veltrin medic", "Swapped a dead grab for a live release"}}));
    // Two ledger rows exist, the dead one and the replacement, yet only one is still 'grabbed'.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger WHERE state = 'grabbed'"), 1);
}

// Live copies that claim no size, a negative one or zero are passed over, however well seeded:
// the medic swaps to the live copy of known size.
TEST_F(Medic, AutoModePassesOverLiveCopiesOfUnknownSize) {
    // Three copies well seeded (900) but of unknown size, and one of known size with only 6
    // seeders.
    const std::string live = random_hex(40);
    std::vector<OJson> served;
    for (const auto& [group, size] : std::vector<std::pair<std::string, std::optional<OJson>>>{
             {"ZERO", OJson(0)}, {"MINUS", OJson(-2'000'000'000LL)}, {"NONE", std::nullopt}}) {
        OJson r =
            fk::make_release("Dead.S03E07.1080p.WEB.x265-" + group, 1, 900, random_hex(40), {5000});
        // The size is set or removed after the release is built, as in the brief tests.
        if (size)
            r["size"] = *size;
        else
            r.erase("size");
        served.push_back(r);
    }
    served.push_back(
        fk::make_release("Dead.S03E07.1080p.WEB.x265-LIVE", 1'500'000'000, 6, live, {5000}));
    prowlarr.set_releases(indexer, served);
    ASSERT_TRUE(fx.configure([](Config& c) { c.medicMode = "auto"; }));
    const std::string title = "Dead.S03E07.1080p.WEB.x264-NOPE";
    const std::string hash = add_dead(title, 700'000'000);
    fx.set_now(wall_now() + 2 * 3600);
    ASSERT_TRUE(run_cycle(*fx.app));

    EXPECT_TRUE(logged(
        "agent", "Medic swapped a dead grab: " + title + " → Dead.S03E07.1080p.WEB.x265-LIVE"));
    EXPECT_EQ(torrents_become({hash, live}), (std::set<std::string>{hash, live}));
    // The swap grabs the 1.5 GB copy, and its ledger row holds that size.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM grab_ledger WHERE state = 'grabbed' AND size = "
                     "1500000000"),
              1);
}

TEST_F(Medic, ProposeModeProposesAndNothingFoundIsSaid) {
    // One live 720p copy of S01E02; nothing is served for S01E03.
    prowlarr.set_releases(indexer, {fk::make_release("Harbor.Lights.S01E02.720p.HDTV.x264-LIVE",
                                                     900'000'000, 40, random_hex(40), {5000})});
    const std::string title = "Harbor.Lights.S01E02.720p.HDTV.x264-NOPE";
    const std::string gone = "Harbor.Lights.S01E03.720p.HDTV.x264-NOPE";
    // Two dead grabs of size 0; one gets a proposal and the other a "found nothing" entry.
    add_dead(title, 0);
    add_dead(gone, 0);
    fx.set_now(wall_now() + 2 * 3600);
    ASSERT_TRUE(run_cycle(*fx.app));
    EXPECT_TRUE(logged("agent", "Medic found a live replacement for " + title +
                                    " — waiting for your approval in the Agent view"));
    EXPECT_TRUE(logged("agent", "Medic found no live equivalent of " + gone +
                                    " yet — will notice if one appears in a future search"));
    // The medic's proposal has no brief id.
    auto inbox = ok("proposals_list");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0]["briefId"], OJson(nullptr));
    EXPECT_EQ(inbox[0]["result"]["title"], "Harbor.Lights.S01E02.720p.HDTV.x264-LIVE");
    // No medic request offers grab_release, and proposing sends no notification.
    for (const auto& req : model.requests())
        for (const auto& t : req["tools"]) EXPECT_NE(t["function"]["name"], "grab_release");
    EXPECT_TRUE(notes->taken().empty());
}

}  // namespace

namespace {

// A replacement grabbed before the deadline is in qBittorrent: the medic reports the swap and
// notifies, although the model never concluded.
TEST_F(Medic, SwapGrabbedBeforeTheDeadlineIsReported) {
    // A short medic deadline; the model grabs first and then hangs.
    fx.app->module_state<AgentTimings>().medic_deadline = kShortDeadline;
    const std::string live = random_hex(40);
    prowlarr.set_releases(indexer, {fk::make_release("Late.S01E04.1080p.WEB.x265-LIVE",
                                                     1'500'000'000, 80, live, {5000})});
    ASSERT_TRUE(fx.configure([](Config& c) { c.medicMode = "auto"; }));
    model.script({search_and_grab("late s01e04")});
    model.set_fallback([](const Json&) { return fk::hang(); });
    const std::string title = "Late.S01E04.1080p.WEB.x264-NOPE";
    const std::string hash = add_dead(title, 700'000'000);
    fx.set_now(wall_now() + 2 * 3600);
    ASSERT_TRUE(run_cycle(*fx.app));

    // The replacement is in qBittorrent, and the swap is logged and notified though the run ended
    // at the deadline.
    EXPECT_EQ(torrents_become({hash, live}), (std::set<std::string>{hash, live}));
    EXPECT_TRUE(logged(
        "agent", "Medic swapped a dead grab: " + title + " → Late.S01E04.1080p.WEB.x265-LIVE"));
    EXPECT_EQ(notes->taken(), (std::vector<std::pair<std::string, std::string>>{
                                  {"Veltrin medic", "Swapped a dead grab for a live release"}}));
}

TEST_F(Medic, RunPastItsLimitWritesNoActivity) {
    // The model never answers, so the 300 ms limit ends the medic run.
    fx.app->module_state<AgentTimings>().medic_deadline = Millis(300);
    model.script({fk::hang()});
    const std::string title = "Quiet.Show.S01E01.720p.HDTV.x264-NOPE";
    const std::string hash = add_dead(title, 0);
    fx.set_now(wall_now() + 2 * 3600);
    ASSERT_TRUE(run_cycle(*fx.app));  // the model never answers: the limit ends the run
    EXPECT_EQ(model.chat_calls(), 1u);
    EXPECT_TRUE(messages("agent").empty());
    // Besides the dead-swarm entry the run writes no error, no agent entry, and the dead torrent
    // is still there.
    EXPECT_EQ(messages("error").size(), 1u);      // the "Dead swarm" entry alone
    EXPECT_TRUE(qbt->torrent(hash).has_value());  // never deleted
}

}  // namespace
