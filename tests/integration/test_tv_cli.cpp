// `veltrin invoke run_scheduler_now` as a system timer runs it: the command answers null, and the
// process lives until the cycle it started has finished.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_prowlarr.h"
#include "fakes/fake_tvmaze.h"
#include "support/testutil.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

// Runs the real binary as separate processes that share one data directory. A show that aired
// yesterday gives one wanted episode, and its only indexer answers after 800 ms with no releases.
TEST(TvCli, RunSchedulerNowWaitsForItsCycle) {
    // A fresh directory, so every invoke below reads and writes the same database and no other
    // test's.
    TempDir dir;
    fake::FakeTvmaze tvmaze;
    fake::FakeProwlarr prowlarr;
    // Air times are set from the current time, so the episode counts as aired when the processes
    // run.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto show = fake::make_show(6001, "Night Ferry");
    fake::set_episodes(show, fake::make_season(600101, 1, 1, now - 86400));
    tvmaze.put_show(show);
    // The search answers late: a process that did not wait would be gone before the cycle ends.
    fake::Indexer ix;
    ix.name = "Slow";
    ix.fault.delay = std::chrono::milliseconds(800);
    prowlarr.add_indexer(ix);

    // The data directory and TVmaze URL go through the environment; Prowlarr's URL and key go
    // through set_config.
    const std::map<std::string, std::string> env = {{"VELTRIN_DATA_DIR", dir.str()},
                                                    {"VELTRIN_TVMAZE_URL", tvmaze.url()}};
    // Each run starts a new process, so nothing carries over between commands except what the data
    // directory holds.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {VELTRIN_BINARY, "invoke"});
        return run_process(args, env, 120);
    };
    // qBittorrent is pointed at a port free_port found, where this test starts no server.
    OJson cfg = {{"config",
                  {{"prowlarrUrl", prowlarr.url()},
                   {"prowlarrApiKey", prowlarr.api_key()},
                   {"qbitUrl", "http://127.0.0.1:" + std::to_string(free_port())}}}};
    auto r = run({"set_config", cfg.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // backfill makes the episode that already aired wanted, so the cycle has something to search.
    r = run({"follow_show", R"({"tvmazeId": 6001, "backfill": true})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // An exit code of 0 is not enough on its own; the output checks below show the cycle ran to
    // its end before the process exited.
    r = run({"run_scheduler_now"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The answer, then the check's outcome, a JSON value a line.
    EXPECT_EQ(r.out, "null\n{\"ok\":true,\"text\":\"check done: 0 grabbed\",\"grabs\":0}\n");
    EXPECT_NE(r.err.find("[veltrin] scheduler cycle: 1 show(s), 1 wanted episode(s)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[veltrin] manual cycle done: 0 grabs"), std::string::npos) << r.err;

    // The cycle recorded its search before the process ended.
    r = run({"get_show_episodes", R"({"tvmazeId": 6001})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto eps = OJson::parse(r.out);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_GT(eps[0]["lastSearchedAt"].get<std::int64_t>(), 0) << r.out;
    EXPECT_EQ(eps[0]["state"], "wanted");
}

// The calendar, the wanted list and the panel's search as a script reads them from
// `veltrin invoke`.
TEST(TvCli, CalendarWantedAndEpisodeSearchAnswerJson) {
    TempDir dir;
    fake::FakeTvmaze tvmaze;
    fake::FakeProwlarr prowlarr;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto show = fake::make_show(6101, "Dune Road");
    // One episode aired yesterday, the next airs in six days.
    fake::set_episodes(show, fake::make_season(610101, 1, 2, now - 86400));
    tvmaze.put_show(show);
    fake::Indexer ix;
    ix.name = "Coastline";
    auto id = prowlarr.add_indexer(ix);
    prowlarr.set_releases(
        id, {fake::make_release("Dune.Road.S01E01.1080p.WEB.x264-GRP", 1'000'000'000, 9, "", {5000}),
             fake::make_release("Dune.Road.S01E01.720p.HDTV.x264-ABC", 500'000'000, 3, "", {5000})});

    const std::map<std::string, std::string> env = {{"VELTRIN_DATA_DIR", dir.str()},
                                                    {"VELTRIN_TVMAZE_URL", tvmaze.url()}};
    // Stdout is parsed as JSON only on success. A failed command returns null, so the checks that
    // follow fail on it instead of on a parse of empty output.
    auto run = [&](const std::string& cmd, const OJson& args) {
        auto r = run_process({VELTRIN_BINARY, "invoke", cmd, args.dump()}, env, 60);
        EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
        return r.exit_code == 0 ? OJson::parse(r.out) : OJson();
    };
    run("set_config", {{"config", {{"prowlarrUrl", prowlarr.url()},
                                   {"prowlarrApiKey", prowlarr.api_key()}}}});
    run("follow_show", {{"tvmazeId", 6101}, {"monitor", "all"}});

    // Three days back to seven ahead holds both episodes.
    auto cal = run("get_calendar", {{"from", now - 3 * 86400}, {"to", now + 7 * 86400}});
    ASSERT_EQ(cal.size(), 2u) << cal.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : cal[0].items()) keys.push_back(k);
    // Exact keys in exact order: adding, dropping or reordering a field fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"tvmazeEpId", "showId", "showName", "posterUrl",
                                              "season", "number", "title", "airstamp", "state"}));
    EXPECT_EQ(cal[0]["showName"], "Dune Road");
    EXPECT_EQ(cal[0]["state"], "wanted");
    EXPECT_EQ(cal[1]["number"], 2);
    EXPECT_EQ(cal[1]["state"], "upcoming");

    // Only the aired episode appears; the upcoming one is not wanted yet.
    auto wanted = run("get_wanted", OJson::object());
    ASSERT_EQ(wanted.size(), 1u) << wanted.dump();
    EXPECT_EQ(wanted[0]["tvmazeEpId"], 610101);
    EXPECT_EQ(wanted[0]["showName"], "Dune Road");

    auto found = run("search_episode", {{"showId", 6101}, {"season", 1}, {"number", 1}});
    ASSERT_EQ(found["releases"].size(), 2u) << found.dump();
    // The 1080p release is expected ahead of the 720p one.
    EXPECT_EQ(found["releases"][0]["title"], "Dune.Road.S01E01.1080p.WEB.x264-GRP");
    EXPECT_EQ(found["releases"][0]["indexer"], "Coastline");
    EXPECT_EQ(found["indexers"][0]["name"], "Coastline");

    // Show 1 is not followed, so the command fails with a non-zero exit and says so on stderr.
    auto bad = run_process({VELTRIN_BINARY, "invoke", "search_episode", R"({"showId": 1, "season": 1})"},
                           env, 60);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.err.find("show not followed"), std::string::npos) << bad.err;
}

}  // namespace
