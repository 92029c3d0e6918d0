// Following shows against the fake TVmaze over loopback: the client's answers and errors, the
// episode states through follow, refresh and the user's changes, and the Shows commands.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/downloads/grab.h"
#include "core/kernel/activity.h"
#include "core/tv/follows.h"
#include "core/tv/tvmaze.h"
#include "fakes/fake_tvmaze.h"
#include "support/app_fixture.h"

using namespace veltrin;
using namespace veltrin::test;
using namespace veltrin::fake;

namespace {

// Seconds in a day; the times in these tests are t0 plus or minus whole days.
constexpr std::int64_t kDay = 86400;

// Inheriting AppFixture makes app, call, error_of, set_now and dir members. Each test starts at
// the fixed time t0 with the demo shows loaded into the fake, so which episodes have aired is set
// by t0.
class TvFollows : public ::testing::Test, protected AppFixture {
  protected:
    FakeTvmaze tvmaze;
    const std::int64_t t0 = 1'700'000'000;

    void SetUp() override {
        ASSERT_TRUE(app) << error;
        // The app reads TVmaze's base URL from this variable; it is given here with a trailing
        // slash.
        set_env(kTvmazeUrlEnv, (tvmaze.url() + "/").c_str());
        set_now(t0);
        load_demo_shows(tvmaze, t0);
    }
    // Clears the variable so later tests are not pointed at this fake, which is gone once the test
    // ends.
    void TearDown() override { set_env(kTvmazeUrlEnv, nullptr); }

    // A failing call is reported as a test failure with its message, and null is returned so the
    // test goes on.
    OJson ok(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        return r ? *r : OJson();
    }

    // tvmazeEpId -> state
    std::map<std::int64_t, std::string> states(std::int64_t show) {
        std::map<std::int64_t, std::string> out;
        for (const auto& e : ok("get_show_episodes", {{"tvmazeId", show}}))
            out[e["tvmazeEpId"].get<std::int64_t>()] = e["state"].get<std::string>();
        return out;
    }
    // Counts episodes per state, e.g. {wanted: 10, upcoming: 4}.
    std::map<std::string, int> tally(std::int64_t show) {
        std::map<std::string, int> out;
        for (const auto& [id, s] : states(show)) ++out[s];
        return out;
    }
    // Returns the show's entry in get_shows, or null when the show is not followed.
    OJson show_summary(std::int64_t id) {
        for (const auto& s : ok("get_shows"))
            if (s["tvmazeId"] == id) return s;
        return nullptr;
    }
    // Reads the log straight from the database through list_activity, asking for 50.
    std::vector<ActivityEntry> activity() {
        return *app->with_db([](Db& db) { return list_activity(db, 50); });
    }
};

TEST_F(TvFollows, FollowWithBackfillStoresRegularEpisodesWithStatesAndCounts) {
    // A null season list, unlike the empty one in a later test, limits nothing.
    auto s = ok("follow_show", {{"tvmazeId", 1001}, {"backfill", true}, {"seasons", nullptr}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    // Exact field order of a show summary.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "tvmazeId", "name", "status", "posterUrl", "premiered", "ended", "network",
                        "imdbId", "followedAt", "refreshedAt", "qualityJson", "savePathOverride",
                        "backfill", "total", "downloaded", "grabbed", "wanted", "nextAirstamp",
                        "monitor"}));
    EXPECT_EQ(s["name"], "Harbor Lights");
    EXPECT_EQ(s["posterUrl"],
              "https://static.tvmaze.com/uploads/images/medium_portrait/1/1001.jpg");
    EXPECT_EQ(s["network"], "Northwind");
    EXPECT_EQ(s["imdbId"], "tt0100001");
    EXPECT_EQ(s["ended"], nullptr);
    EXPECT_EQ(s["followedAt"], t0);
    EXPECT_EQ(s["refreshedAt"], t0);
    EXPECT_EQ(s["backfill"], true);
    EXPECT_EQ(s["monitor"], "all");
    // Season 1 (6) and 4 of season 2 aired; 4 to come; the two specials are not stored.
    EXPECT_EQ(s["wanted"], 10);
    EXPECT_EQ(s["total"], 10);
    EXPECT_EQ(s["downloaded"], 0);
    // Season 2 starts 24 days before t0, one episode a week: episode 5 airs at t0 - 24 days + 4
    // weeks, four days after t0.
    EXPECT_EQ(s["nextAirstamp"], rfc3339(t0 - 24 * kDay + 4 * 7 * kDay));
    auto st = states(1001);
    // 14 = 6 of season 1 + 8 of season 2; the two specials are absent.
    EXPECT_EQ(st.size(), 14u);
    EXPECT_EQ(st.count(100901), 0u);
    EXPECT_EQ(st.count(100902), 0u);
    EXPECT_EQ(tally(1001), (std::map<std::string, int>{{"wanted", 10}, {"upcoming", 4}}));

    auto eps = ok("get_show_episodes", {{"tvmazeId", 1001}});
    keys.clear();
    for (const auto& [k, v] : eps[0].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"tvmazeEpId", "showId", "season", "number", "title",
                                        "airstamp", "state", "grabbedTitle", "lastSearchedAt"}));
    EXPECT_EQ(eps[0]["title"], "Chapter 1");
    EXPECT_EQ(eps[0]["lastSearchedAt"], 0);
    // Rows come ordered by season, then number, so the last one, index 13, is S02E08.
    EXPECT_EQ(eps[13]["season"], 2);
    EXPECT_EQ(eps[13]["number"], 8);

    auto log = activity();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "follow");
    EXPECT_EQ(log[0].show_id, 1001);
    EXPECT_EQ(log[0].message, "Following Harbor Lights (Running)");
}

TEST_F(TvFollows, FollowWithoutBackfillThenRefreshWantsOnlyWhatAiredSince) {
    ok("follow_show", {{"tvmazeId", 1001}, {"backfill", false}});
    // Without backfill the 10 aired episodes start ignored; only future ones are watched.
    EXPECT_EQ(tally(1001), (std::map<std::string, int>{{"ignored", 10}, {"upcoming", 4}}));
    auto s = show_summary(1001);
    // total leaves out ignored and upcoming episodes, so it is 0 here.
    EXPECT_EQ(s["total"], 0);
    EXPECT_EQ(s["backfill"], false);

    // Five days on, episode 5 of season 2 has aired.
    set_now(t0 + 5 * kDay);
    // S02E05 aired at t0 + 4 days, after the follow, so the refresh wants it.
    ok("refresh_show", {{"tvmazeId", 1001}});
    auto st = states(1001);
    EXPECT_EQ(st[100205], "wanted");
    EXPECT_EQ(tally(1001),
              (std::map<std::string, int>{{"ignored", 10}, {"upcoming", 3}, {"wanted", 1}}));
    s = show_summary(1001);
    EXPECT_EQ(s["refreshedAt"], t0 + 5 * kDay);
    EXPECT_EQ(s["followedAt"], t0);
    EXPECT_EQ(s["backfill"], false);
}

// Harbor Lights: season 1 (six episodes) and four of season 2 aired, four of season 2 to come;
// the next one airs in four days.
TEST_F(TvFollows, WhatAFollowMonitorsDecidesWhichEpisodesAreWantedNowAndAsTheyAir) {
    // Each case follows at t0 and checks the counts. It then refreshes five days later, once
    // S02E05 has aired, and unfollows so the next case starts fresh.
    struct Case {
        const char* monitor;
        std::map<std::string, int> at_follow;
        const char* aired_later;  // the state of S02E05 once it has aired
    };
    // With an empty ledger, missing acts like all. first-season wants season 1's 6 and ignores
    // season 2, aired or not; latest-season flips that for aired episodes and keeps wanting season
    // 2 as it airs.
    const Case cases[] = {
        {"all", {{"wanted", 10}, {"upcoming", 4}}, "wanted"},
        {"future", {{"ignored", 10}, {"upcoming", 4}}, "wanted"},
        {"missing", {{"wanted", 10}, {"upcoming", 4}}, "wanted"},
        {"first-season", {{"wanted", 6}, {"ignored", 4}, {"upcoming", 4}}, "ignored"},
        {"latest-season", {{"ignored", 6}, {"wanted", 4}, {"upcoming", 4}}, "wanted"},
        {"none", {{"ignored", 10}, {"upcoming", 4}}, "ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitor);
        // Reset, because the previous case left the clock five days on.
        set_now(t0);
        auto s = ok("follow_show", {{"tvmazeId", 1001}, {"monitor", c.monitor}});
        EXPECT_EQ(s["monitor"], c.monitor);
        EXPECT_EQ(tally(1001), c.at_follow);
        set_now(t0 + 5 * kDay);
        ok("refresh_show", {{"tvmazeId", 1001}});
        EXPECT_EQ(states(1001)[100205], c.aired_later);
        EXPECT_EQ(show_summary(1001)["monitor"], c.monitor);
        ok("unfollow_show", {{"tvmazeId", 1001}});
    }
}

TEST_F(TvFollows, FollowChoicesAreCheckedAndCanBeChangedLater) {
    // An unknown choice is refused before anything is stored.
    auto r = call("follow_show", {{"tvmazeId", 1001}, {"monitor", "everything"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid monitor choice everything");
    EXPECT_EQ(show_summary(1001), nullptr);

    // The quality and the folder chosen when following are the show's options.
    const std::string quality = R"({"resolutions":["2160p"]})";
    auto s = ok("follow_show", {{"tvmazeId", 1001},
                                {"monitor", "future"},
                                {"qualityJson", quality},
                                {"savePathOverride", "/media/harbor"}});
    EXPECT_EQ(s["qualityJson"], quality);
    EXPECT_EQ(s["savePathOverride"], "/media/harbor");
    EXPECT_EQ(show_summary(1001)["savePathOverride"], "/media/harbor");

    // Watching the first season from now on: season 2's next episode is ignored as it airs.
    ok("set_show_monitor", {{"tvmazeId", 1001}, {"monitor", "first-season"}});
    EXPECT_EQ(show_summary(1001)["monitor"], "first-season");
    set_now(t0 + 5 * kDay);
    ok("refresh_show", {{"tvmazeId", 1001}});
    EXPECT_EQ(states(1001)[100205], "ignored");

    r = call("set_show_monitor", {{"tvmazeId", 4242}, {"monitor", "all"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "show not followed");
    // The empty choice is refused too; the message ends with the empty value.
    r = call("set_show_monitor", {{"tvmazeId", 1001}, {"monitor", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid monitor choice ");
}

// Without qBittorrent, "missing" asks the ledger: an episode, or its season's pack, already
// grabbed or completed starts "grabbed" with that release; a stalled one is still missing.
TEST_F(TvFollows, FollowingMissingEpisodesSkipsWhatTheLedgerAlreadyHas) {
    // Seeds the ledger with three entries: S01E02 grabbed, a season 2 pack, and S01E03, whose row
    // is then set to stalled.
    ASSERT_TRUE(app->with_db([](Db& db) -> Status {
        TRY_STATUS(record_grab(db, 1, "tv:harbor lights:s01e02", std::nullopt,
                               "Harbor.Lights.S01E02.720p.HDTV-GRP", std::nullopt, 0));
        TRY_STATUS(record_grab(db, 1, "tv:harbor lights:s02pack", std::nullopt,
                               "Harbor.Lights.S02.1080p.WEB-PACK", std::nullopt, 0));
        TRY_STATUS(record_grab(db, 1, "tv:harbor lights:s01e03", std::nullopt,
                               "Harbor.Lights.S01E03.DEAD", std::nullopt, 0));
        auto st = TRY(db.prepare("UPDATE grab_ledger SET state = 'stalled' WHERE title LIKE "
                                 "'%DEAD'"));
        return st.run();
    }));
    // Expected: S01E02 grabbed; the pack covers the four aired season 2 episodes; S01E03 stays
    // wanted because stalled does not count. The tally is wanted 6 - 1 = 5, grabbed 1 + 4 = 5,
    // upcoming 4.
    ok("follow_show", {{"tvmazeId", 1001}, {"monitor", "missing"}});
    auto eps = *app->with_db([](Db& db) { return list_episodes(db, 1001); });
    std::map<std::int64_t, EpisodeRow> by_id;
    for (auto& e : eps) by_id[e.tvmazeEpId] = e;
    EXPECT_EQ(by_id[100102].state, "grabbed");
    EXPECT_EQ(by_id[100102].grabbedTitle, "Harbor.Lights.S01E02.720p.HDTV-GRP");
    EXPECT_EQ(by_id[100103].state, "wanted");
    for (std::int64_t id = 100201; id <= 100204; ++id) {
        EXPECT_EQ(by_id[id].state, "grabbed") << id;
        EXPECT_EQ(by_id[id].grabbedTitle, "Harbor.Lights.S02.1080p.WEB-PACK") << id;
    }
    // The pack does not mark S02E05, which has not aired.
    EXPECT_EQ(by_id[100205].state, "upcoming");
    EXPECT_EQ(tally(1001),
              (std::map<std::string, int>{{"wanted", 5}, {"grabbed", 5}, {"upcoming", 4}}));
}

TEST_F(TvFollows, CalendarAndWantedListAcrossShows) {
    ok("follow_show", {{"tvmazeId", 1001}, {"monitor", "all"}});
    ok("follow_show", {{"tvmazeId", 1002}, {"monitor", "all"}});
    // Drops S01E03 from the wanted list checked below.
    ok("set_episode_state", {{"tvmazeEpId", 100103}, {"newState", "ignored"}});

    // The week around t0: Harbor Lights S02E04 (3 days ago) and S02E05 (in 4 days), Quill's
    // Harbor E05 (2 days ago) and E06 (in 5 days), by air time.
    auto cal = ok("get_calendar", {{"from", t0 - 7 * kDay}, {"to", t0 + 7 * kDay}});
    std::vector<std::string> seen;
    for (const auto& e : cal)
        seen.push_back(fmt::format("{} {}x{} {}", e["showName"].get<std::string>(),
                                   e["season"].get<int>(), e["number"].get<int>(),
                                   e["state"].get<std::string>()));
    EXPECT_EQ(seen, (std::vector<std::string>{"Harbor Lights 2x4 wanted",
                                              "Quill's Harbor 1x5 wanted",
                                              "Harbor Lights 2x5 upcoming",
                                              "Quill's Harbor 1x6 upcoming"}));
    ASSERT_FALSE(cal.empty());
    EXPECT_EQ(cal[0]["airstamp"], rfc3339(t0 - 3 * kDay));
    EXPECT_EQ(cal[0]["tvmazeEpId"], 100204);
    EXPECT_EQ(cal[0]["posterUrl"],
              "https://static.tvmaze.com/uploads/images/medium_portrait/1/1001.jpg");
    // The end is not in the window.
    EXPECT_EQ(ok("get_calendar", {{"from", t0 - 3 * kDay - 1}, {"to", t0 - 3 * kDay}}).size(), 0u);
    // A window that starts exactly at the air time does include it.
    EXPECT_EQ(ok("get_calendar", {{"from", t0 - 3 * kDay}, {"to", t0 - 3 * kDay + 1}}).size(), 1u);
    // to must come after from, and the span may be at most 100 days, so 101 days is refused.
    for (auto [from, to, why] :
         {std::tuple{t0, t0, "the calendar range must end after it starts"},
          std::tuple{t0, t0 - 1, "the calendar range must end after it starts"},
          std::tuple{t0, t0 + 101 * kDay, "the calendar range covers at most 100 days"}}) {
        auto r = call("get_calendar", {{"from", from}, {"to", to}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), why);
    }

    // Wanted: every aired wanted episode, oldest first; not the ignored one, not the upcoming.
    auto wanted = ok("get_wanted");
    // 14 = Harbor Lights' 10 aired minus the ignored S01E03, plus Quill's Harbor's 5 aired.
    ASSERT_EQ(wanted.size(), 14u);
    EXPECT_EQ(wanted[0]["tvmazeEpId"], 100101);
    EXPECT_EQ(wanted[0]["showName"], "Harbor Lights");
    for (const auto& w : wanted) EXPECT_NE(w["tvmazeEpId"], 100103);
    EXPECT_EQ(wanted[13]["tvmazeEpId"], 100305);  // Quill's Harbor E05, two days ago
    // Airstamps are compared as strings, which matches time order while they share one layout.
    for (std::size_t i = 1; i < wanted.size(); ++i)
        EXPECT_LE(wanted[i - 1]["airstamp"].get<std::string>(),
                  wanted[i]["airstamp"].get<std::string>());
}

TEST_F(TvFollows, FollowWithASeasonList) {
    // Only season 2 is backfilled: season 1 starts ignored, season 2's four aired episodes are
    // wanted, and its four unaired ones stay upcoming.
    ok("follow_show", {{"tvmazeId", 1001}, {"backfill", true}, {"seasons", {2}}});
    auto st = states(1001);
    for (std::int64_t id = 100101; id <= 100106; ++id) EXPECT_EQ(st[id], "ignored") << id;
    for (std::int64_t id = 100201; id <= 100204; ++id) EXPECT_EQ(st[id], "wanted") << id;
    for (std::int64_t id = 100205; id <= 100208; ++id) EXPECT_EQ(st[id], "upcoming") << id;
    // An empty list wants nothing that aired.
    ok("follow_show", {{"tvmazeId", 1002}, {"backfill", true}, {"seasons", Json::array()}});
    // Quill's Harbor has 5 aired episodes, all ignored, and 3 to come.
    EXPECT_EQ(tally(1002), (std::map<std::string, int>{{"ignored", 5}, {"upcoming", 3}}));
}

// User-set states survive a refresh, while titles and show fields follow TVmaze's new answer.
TEST_F(TvFollows, RefreshKeepsTheUsersStatesAndUpdatesTitles) {
    ok("follow_show", {{"tvmazeId", 1001}, {"backfill", true}});
    ok("set_episode_state", {{"tvmazeEpId", 100101}, {"newState", "ignored"}});
    ok("set_episode_state",
       {{"tvmazeEpId", 100102}, {"newState", "grabbed"}, {"grabbedTitle", "Harbor.Lights.S01E02"}});
    ok("set_episode_state", {{"tvmazeEpId", 100103}, {"newState", "downloaded"}});

    // TVmaze drops episode 4's title and no longer lists episode 6; a new air time that does not
    // parse keeps episode 8 upcoming.
    auto show = make_show(1001, "Harbor Lights", "Ended");
    // Season 1 now has five episodes, so E06 is no longer listed.
    auto eps = make_season(100101, 1, 5, t0 - 300 * kDay);
    eps[3]["name"] = nullptr;
    auto s2 = make_season(100201, 2, 8, t0 - 24 * kDay);
    // Episode 8's air time does not parse.
    s2[7]["airstamp"] = "sometime";
    eps.insert(eps.end(), s2.begin(), s2.end());
    set_episodes(show, eps);
    tvmaze.put_show(show);
    set_now(t0 + 60 * kDay);  // every episode but the eighth has aired
    ok("refresh_show", {{"tvmazeId", 1001}});

    auto st = states(1001);
    EXPECT_EQ(st[100101], "ignored");
    EXPECT_EQ(st[100102], "grabbed");
    EXPECT_EQ(st[100103], "downloaded");
    EXPECT_EQ(st[100106], "wanted");  // kept though TVmaze dropped it
    for (std::int64_t id = 100205; id <= 100207; ++id) EXPECT_EQ(st[id], "wanted") << id;
    EXPECT_EQ(st[100208], "upcoming");
    auto rows = ok("get_show_episodes", {{"tvmazeId", 1001}});
    // rows[3] is S01E04, whose title TVmaze now sends as null.
    EXPECT_EQ(rows[3]["title"], nullptr);
    EXPECT_EQ(rows[1]["grabbedTitle"], "Harbor.Lights.S01E02");
    auto s = show_summary(1001);
    EXPECT_EQ(s["status"], "Ended");
    EXPECT_EQ(s["network"], "Northwind");
    EXPECT_EQ(s["nextAirstamp"], "sometime");  // the only upcoming one with an air time
    EXPECT_EQ(s["total"], 12);                 // everything but the ignored and upcoming ones
    EXPECT_EQ(s["grabbed"], 1);
    EXPECT_EQ(s["downloaded"], 1);
    // 14 rows, 12 once the ignored E01 and the upcoming E08 are left out; of those, 1 grabbed, 1
    // downloaded and 10 wanted.
    EXPECT_EQ(s["wanted"], 10);
    // Refresh writes no activity entry.
    EXPECT_EQ(activity().size(), 1u);
}

TEST_F(TvFollows, RefreshingAShowNotFollowedFollowsItWithBackfill) {
    // Show 1002 is not followed; the refresh follows it with backfill, so all 5 aired episodes are
    // wanted.
    ok("refresh_show", {{"tvmazeId", 1002}});
    auto s = show_summary(1002);
    EXPECT_EQ(s["backfill"], true);
    EXPECT_EQ(s["network"], "StreamCo");  // the web channel
    EXPECT_EQ(s["posterUrl"],
              "https://static.tvmaze.com/uploads/images/original_untouched/1/1002.jpg");
    EXPECT_EQ(tally(1002), (std::map<std::string, int>{{"wanted", 5}, {"upcoming", 3}}));
}

TEST_F(TvFollows, UnfollowRemovesTheEpisodesAndAFollowAgainStartsFresh) {
    ok("follow_show", {{"tvmazeId", 1001}, {"backfill", true}});
    ok("follow_show", {{"tvmazeId", 1003}, {"backfill", true}});
    ok("set_episode_state", {{"tvmazeEpId", 100101}, {"newState", "downloaded"}});
    // Unfollow answers null.
    EXPECT_EQ(ok("unfollow_show", {{"tvmazeId", 1001}}), nullptr);
    EXPECT_TRUE(ok("get_show_episodes", {{"tvmazeId", 1001}}).empty());
    // Counted in SQL as well, so rows hidden from the command but still stored would be caught.
    auto n = app->with_db([](Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM episodes WHERE show_id = 1001");
        (void)st->step();
        return st->col_int(0);
    });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ok("get_shows").size(), 1u);
    EXPECT_EQ(states(1003).size(), 11u);        // the other show keeps its episodes
    ok("unfollow_show", {{"tvmazeId", 1001}});  // not followed: no error

    // The new follow gets the new time and no backfill: S01E01, downloaded before the unfollow, is
    // now ignored.
    set_now(t0 + 100);
    auto again = ok("follow_show", {{"tvmazeId", 1001}, {"backfill", false}});
    EXPECT_EQ(again["followedAt"], t0 + 100);
    EXPECT_EQ(states(1001)[100101], "ignored");
}

TEST_F(TvFollows, SetEpisodeStateAndShowOptions) {
    ok("follow_show", {{"tvmazeId", 1001}, {"backfill", true}});
    // Sets grabbed with a title, then again with a null title at a later time.
    ok("set_episode_state",
       {{"tvmazeEpId", 100101}, {"newState", "grabbed"}, {"grabbedTitle", "First.Title"}});
    set_now(t0 + 50);
    ok("set_episode_state",
       {{"tvmazeEpId", 100101}, {"newState", "grabbed"}, {"grabbedTitle", nullptr}});
    auto row = app->with_db([](Db& db) {
        auto st = db.prepare(
            "SELECT grabbed_title, grabbed_at FROM episodes WHERE tvmaze_ep_id = 100101");
        (void)st->step();
        return std::make_pair(st->col_text(0), st->col_int(1));
    });
    // A null title keeps the stored one, while grabbed_at moves to the second call's time.
    EXPECT_EQ(row, std::make_pair(std::string("First.Title"), t0 + 50));

    // upcoming cannot be set by hand, states are case sensitive, and empty or unknown names fail.
    for (const char* bad : {"upcoming", "Wanted", "", "deleted"})
        EXPECT_EQ(error_of("set_episode_state", {{"tvmazeEpId", 100101}, {"newState", bad}}),
                  std::string("invalid episode state ") + bad);
    ok("set_episode_state", {{"tvmazeEpId", 999}, {"newState", "wanted"}});  // no such row

    ok("set_show_options",
       {{"tvmazeId", 1001}, {"qualityJson", R"({"maxSizeGb":2})"}, {"savePathOverride", "/tv/x"}});
    auto s = show_summary(1001);
    EXPECT_EQ(s["qualityJson"], R"({"maxSizeGb":2})");
    EXPECT_EQ(s["savePathOverride"], "/tv/x");
    ok("refresh_show", {{"tvmazeId", 1001}});  // options survive a refresh
    EXPECT_EQ(show_summary(1001)["savePathOverride"], "/tv/x");
    // null clears both options.
    ok("set_show_options",
       {{"tvmazeId", 1001}, {"qualityJson", nullptr}, {"savePathOverride", nullptr}});
    s = show_summary(1001);
    EXPECT_EQ(s["qualityJson"], nullptr);
    EXPECT_EQ(s["savePathOverride"], nullptr);
    // A tvmazeId sent as a string is refused.
    EXPECT_NE(error_of("follow_show", {{"tvmazeId", "1001"}, {"backfill", true}}), "");
}

TEST_F(TvFollows, SearchTrimsMapsAndMarksFollowedShows) {
    ok("follow_show", {{"tvmazeId", 1002}, {"backfill", true}});
    // The query is trimmed of spaces and the newline before it reaches TVmaze, as the recorded
    // request path shows.
    auto hits = ok("search_tvmaze", {{"query", "  harbor \n"}});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["id"], 1001);
    // followed reflects this app's follows: only 1002 was followed.
    EXPECT_EQ(hits[0]["followed"], false);
    EXPECT_EQ(hits[0]["genres"], (OJson{"Drama", "Mystery"}));
    EXPECT_EQ(hits[0]["summary"], "<p>A made-up show.</p>");
    EXPECT_EQ(hits[1]["id"], 1002);
    EXPECT_EQ(hits[1]["followed"], true);
    EXPECT_EQ(hits[1]["network"], "StreamCo");
    std::vector<std::string> keys;
    for (const auto& [k, v] : hits[1].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "status", "premiered", "ended", "network",
                                        "poster", "genres", "summary", "followed"}));
    auto reqs = tvmaze.requests();
    EXPECT_EQ(reqs.back(), "/search/shows?q=harbor");
    // A query of only spaces gives an empty list.
    EXPECT_TRUE(ok("search_tvmaze", {{"query", "   "}}).empty());
    // A show without `_embedded` follows with no episodes; the list is ordered by name.
    auto s = ok("follow_show", {{"tvmazeId", 1004}, {"backfill", true}});
    EXPECT_EQ(s["total"], 0);
    EXPECT_EQ(s["nextAirstamp"], nullptr);
    EXPECT_EQ(s["posterUrl"], nullptr);
    // Listed by name: Dr. Quill's Sons (2019) before Quill's Harbor.
    auto shows = ok("get_shows");
    ASSERT_EQ(shows.size(), 2u);
    EXPECT_EQ(shows[0]["name"], "Dr. Quill's Sons (2019)");
    EXPECT_EQ(shows[1]["name"], "Quill's Harbor");
}

TEST_F(TvFollows, ServiceFailuresWriteNothing) {
    // The expected text is the fake's own 404 page, fetched here with a plain client and cut to
    // its first 200 characters.
    std::string long_page;
    {
        // What the fake's 404 page starts with, cut at 200 characters.
        HttpClient http;
        HttpRequest req;
        req.url = tvmaze.url() + "/shows/424242";
        long_page = http.send(req)->body;
        ASSERT_GT(long_page.size(), 1000u);
    }
    EXPECT_EQ(error_of("follow_show", {{"tvmazeId", 424242}, {"backfill", true}}),
              "TVmaze error 404: " + long_page.substr(0, 200));

    // Each fault below must leave nothing written, checked after all of them.
    tvmaze.set_show_fault(1001, {.status = 500, .body = "upstream down"});
    // The page is told which service failed: the refusal, the answer that does not decode and
    // the transport all concern TVmaze.
    EXPECT_EQ(error_json_of("follow_show", {{"tvmazeId", 1001}, {"backfill", true}}),
              R"({"error":"TVmaze error 500: upstream down","kind":"other","service":"tvmaze"})");
    // A body that does not decode is kind http with the decode message.
    tvmaze.set_show_fault(1001, {.malformed = true});
    auto malformed =
        Json::parse(error_json_of("follow_show", {{"tvmazeId", 1001}, {"backfill", true}}));
    EXPECT_TRUE(malformed["error"].get<std::string>().starts_with(
        "network error: error decoding response body"))
        << malformed;
    EXPECT_EQ(malformed["kind"], "http");
    EXPECT_EQ(malformed["service"], "tvmaze");
    // A valid show with a wrong type anywhere is refused whole.
    tvmaze.set_show_fault(1001, {});
    auto bad = make_show(1001, "Harbor Lights");
    auto eps = make_season(100101, 1, 3, t0 - 10 * kDay);
    // One episode's season sent as a string is enough to refuse the whole show.
    eps[2]["season"] = "1";
    set_episodes(bad, eps);
    tvmaze.put_show(bad);
    auto wrong = error_of("follow_show", {{"tvmazeId", 1001}, {"backfill", true}});
    EXPECT_TRUE(wrong.starts_with("network error: error decoding response body")) << wrong;
    // A dropped connection gives the network error, still tagged tvmaze.
    tvmaze.set_search_fault({.drop = true});
    auto dropped = Json::parse(error_json_of("search_tvmaze", {{"query", "harbor"}}));
    EXPECT_TRUE(dropped["error"].get<std::string>().starts_with("network error: ")) << dropped;
    EXPECT_EQ(dropped["service"], "tvmaze");

    // No failure stored a show or logged a follow.
    EXPECT_TRUE(ok("get_shows").empty());
    EXPECT_TRUE(activity().empty());

    // A slow answer is waited for; a server that is gone is the network error.
    tvmaze.set_search_fault({.delay = std::chrono::milliseconds(300)});
    EXPECT_EQ(ok("search_tvmaze", {{"query", "station"}}).size(), 1u);
    // With the fake stopped, nothing answers on its port.
    tvmaze.stop();
    EXPECT_TRUE(error_of("search_tvmaze", {{"query", "x"}}).starts_with("network error: "));
}

// Names of a megabyte are kept at 200 characters: what is stored, listed and logged stays small.
TEST_F(TvFollows, HugeNamesAreStoredClipped) {
    // Builds a string of `times` copies of `piece`.
    auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    ShowSpec spec;
    spec.id = 2001;
    // ñ takes 2 bytes in UTF-8, so 2^19 copies make 1 MiB.
    spec.name = "Huge " + repeat("ñ", 1 << 19);  // 1 MB
    spec.network = repeat("N", 1 << 20);
    auto show = make_show(spec);
    std::vector<OJson> eps;
    for (int i = 0; i < 8; ++i)
        eps.push_back(make_episode(200100 + i, 1, i + 1, t0 - (20 - i) * kDay, "regular",
                                   repeat("ж", 1 << 19)));
    set_episodes(show, std::move(eps));
    tvmaze.put_show(std::move(show));

    auto s = ok("follow_show", {{"tvmazeId", 2001}, {"backfill", true}});
    // The clip counts characters, not bytes: "Huge " is 5 characters, so 195 ñ make 200
    // characters, or 395 bytes.
    const std::string name = "Huge " + repeat("ñ", 195);
    EXPECT_EQ(s["name"], name);
    // A one-byte N clips at 200, in bytes and characters alike.
    EXPECT_EQ(s["network"], repeat("N", 200));
    auto rows = ok("get_show_episodes", {{"tvmazeId", 2001}});
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& e : rows) EXPECT_EQ(e["title"], repeat("ж", 200));
    // Search results are clipped the same way, and the activity message is built from the clipped
    // name.
    EXPECT_EQ(ok("search_tvmaze", {{"query", "huge"}})[0]["name"], name);
    EXPECT_EQ(activity()[0].message, "Following " + name + " (Running)");

    // The database holds kilobytes, not the megabytes TVmaze sent.
    std::uintmax_t bytes = 0;
    for (const char* f : {"veltrin.db", "veltrin.db-wal"})
        if (std::filesystem::exists(dir.path() / f))
            bytes += std::filesystem::file_size(dir.path() / f);
    EXPECT_LT(bytes, 1u << 20) << "database and journal";
}

// A refusal is read only as far as its text: a 50 MB error page costs neither the memory nor
// the error, which names TVmaze's status and the start of the page.
TEST_F(TvFollows, AHugeErrorPageIsReadOnlyForItsText) {
    // The expected text is the 15-character line repeated 14 times (210 characters) and cut to
    // 200.
    const std::string line = "upstream down; ";
    std::string start;
    while (start.size() < 200) start += line;
    start.resize(200);
    // A 50 MiB body, yet the error carries only its first 200 characters.
    tvmaze.set_show_fault(1001, {.status = 500, .body = line, .huge_bytes = 50u << 20});
    EXPECT_EQ(
        error_json_of("follow_show", {{"tvmazeId", 1001}, {"backfill", true}}),
        R"({"error":"TVmaze error 500: )" + start + R"(","kind":"other","service":"tvmaze"})");
    // Search refusals are read the same way.
    tvmaze.set_search_fault({.status = 502, .body = line, .huge_bytes = 50u << 20});
    EXPECT_EQ(error_of("search_tvmaze", {{"query", "harbor"}}), "TVmaze error 502: " + start);
    // Neither refusal stored a show.
    EXPECT_TRUE(ok("get_shows").empty());
}

}  // namespace
