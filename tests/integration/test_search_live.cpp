// Searches the page follows as they run: one event per finished indexer, Stop, and a newer
// search ending the older one, against the fake Prowlarr over real loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/search/fanout.h"
#include "fakes/fake_prowlarr.h"
#include "support/app_fixture.h"
#include "support/event_recorder.h"

using namespace veltrin;
using veltrin::fake::Fault;
using veltrin::fake::make_release;
using veltrin::test::AppFixture;
using veltrin::test::EventRecorder;
using namespace std::chrono_literals;

namespace {

// The fake Prowlarr is built with this key and the config sends it, so both sides agree; the
// standalone test at the end reuses it.
constexpr const char* kKey = "live-key";
// A decimal gigabyte in bytes, the size each fake release is given.
constexpr std::int64_t GB = 1'000'000'000;

// Puts the shared recorder in the app's event slot, so every event the app emits can be read back
// by the test through its own pointer.
Services recording(std::shared_ptr<EventRecorder> r) {
    Services s;
    s.events = std::move(r);
    return s;
}

// Waits up to `limit` for `ok`; the tests fail on false instead of hanging.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit = 5000ms) {
    // Checks `ok` about every 10 ms until the deadline passes. The call after the loop gives the
    // condition one more look at or past the deadline, so a state reached during the final sleep
    // still counts. With the default 5000 ms that is roughly 500 checks.
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
        if (ok()) return true;
    return ok();
}

// Each test gets an app with every module and its events recorded. The app points at a fake
// Prowlarr holding two indexers, Fast and Slow, and each answers any query with one release.
class SearchLive : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed start stops the test here; the fixture's error says why.
        ASSERT_TRUE(fx.app) << fx.error;
        ASSERT_TRUE(fx.configure([&](Config& c) {
            c.prowlarrUrl = prowlarr.url();
            c.prowlarrApiKey = kKey;
        }));
        // The ids the fake hands back are what set_fault takes to slow one indexer down.
        fast = add("Fast", "Quick.Movie.2021.1080p.WEB-DL", "f1");
        slow = add("Slow", "Late.Movie.2021.2160p.BluRay", "s1");
    }

    // match_any_query lets the query `movie` reach both indexers; each holds one release of GB
    // bytes with its own hash.
    std::int32_t add(const std::string& name, const std::string& title, const std::string& hash) {
        fake::Indexer ix;
        ix.name = name;
        ix.match_any_query = true;
        ix.releases = {make_release(title, GB, 10, hash, {2000})};
        return prowlarr.add_indexer(std::move(ix));
    }

    // The search call blocks until it ends, so it runs on its own thread while the test reads
    // progress and calls stop_search. A future from std::async waits in its destructor for its
    // task, so a test that left a search running would block there until the fake's delay ran out.
    std::future<Result<OJson>> start(const std::string& id) {
        return std::async(std::launch::async, [this, id] {
            return fx.call("search", {{"query", "movie"}, {"kind", "all"}, {"searchId", id}});
        });
    }

    // Returns progress events for one search id, in the order the recorder received them; other
    // event names and other searches are left out.
    std::vector<Json> progress(const std::string& id) const {
        std::vector<Json> out;
        for (const auto& [name, payload] : events->events())
            if (name == "search-progress" && payload["searchId"] == id) out.push_back(payload);
        return out;
    }

    // Outcome entries are OJson; dumping and parsing turns one into a Json for comparison. Returns
    // null when no indexer has that name.
    static Json report(const OJson& outcome, const std::string& name) {
        for (const auto& r : outcome["indexers"])
            if (r["name"] == name) return Json::parse(r.dump());
        return nullptr;
    }

    // Must stay declared before fx: members are built in declaration order, and fx's initializer
    // hands this pointer to recording.
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    AppFixture fx{veltrin::test::all_modules(), recording(events)};
    fake::FakeProwlarr prowlarr{kKey};
    // Filled in SetUp from add.
    std::int32_t fast = 0, slow = 0;
};

}  // namespace

// Slow answers only after 20 s, far past every wait below, so it is still in flight whenever the
// test looks.
TEST_F(SearchLive, TheFastIndexerIsToldFirstAndStopCancelsTheSlowRequest) {
    prowlarr.set_fault(slow, Fault{.delay = 20'000ms});
    auto running = start("one");

    // Two events mean the opening one and Fast's; the fake then holds exactly one open request,
    // Slow's.
    ASSERT_TRUE(eventually([&] { return progress("one").size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return prowlarr.open_searches() == 1; }));
    auto told = progress("one");
    // First every indexer waiting, then the fast one with its releases ranked.
    EXPECT_TRUE(told[0]["indexer"].is_null());
    EXPECT_EQ(told[0]["waiting"].size(), 2u);
    EXPECT_TRUE(told[0]["result"]["releases"].empty());
    EXPECT_EQ(told[1]["indexer"]["name"], "Fast");
    EXPECT_EQ(told[1]["indexer"]["count"], 1);
    ASSERT_EQ(told[1]["waiting"].size(), 1u);
    EXPECT_EQ(told[1]["waiting"][0]["name"], "Slow");
    ASSERT_EQ(told[1]["result"]["releases"].size(), 1u);
    EXPECT_EQ(told[1]["result"]["releases"][0]["title"], "Quick.Movie.2021.1080p.WEB-DL");
    EXPECT_GT(told[1]["result"]["releases"][0]["score"].get<double>(), 0);
    // No result yet, because Slow is still holding the search.
    EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);

    // true: a search with this id was running and is told to stop.
    EXPECT_EQ(fx.call("stop_search", {{"searchId", "one"}}).value(), OJson(true));
    // Five seconds against a 20 s delay, so a ready future here can only come from the stop.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "Stop did not end the search";
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().message();
    // What had arrived stays; the slow indexer is reported stopped, not failed or timed out.
    ASSERT_EQ((*r)["releases"].size(), 1u);
    EXPECT_EQ((*r)["releases"][0]["title"], "Quick.Movie.2021.1080p.WEB-DL");
    auto s = report(*r, "Slow");
    EXPECT_EQ(s["stopped"], true);
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["timedOut"], false);
    EXPECT_EQ(report(*r, "Fast")["stopped"], false);
    // The request itself is gone: Prowlarr sees the connection close.
    EXPECT_TRUE(eventually([&] { return prowlarr.open_searches() == 0; }));
    // Stopping a search that has ended does nothing.
    EXPECT_EQ(fx.call("stop_search", {{"searchId", "one"}}).value(), OJson(false));
}

// Starting a second search while the first waits on Slow ends the first. The fault stays, so the
// second then hangs on Slow the same way until it is stopped.
TEST_F(SearchLive, ANewSearchStopsTheOneBefore) {
    prowlarr.set_fault(slow, Fault{.delay = 20'000ms});
    auto first = start("first");
    ASSERT_TRUE(eventually([&] { return progress("first").size() >= 2; }));
    auto second = start("second");
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto r1 = first.get();
    ASSERT_TRUE(r1) << r1.error().message();
    EXPECT_EQ(report(*r1, "Slow")["stopped"], true);
    ASSERT_TRUE(eventually([&] { return progress("second").size() >= 2; }));
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(fx.call("stop_search", {{"searchId", "second"}}).value(), OJson(true));
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    // A stopped search still answers with a value, not an error.
    EXPECT_TRUE(second.get());
}

TEST_F(SearchLive, TheAnswerIsTheSameWithOrWithoutLiveUpdates) {
    // Slow is delayed only 1 s, so both searches finish by themselves and can be compared.
    prowlarr.set_fault(slow, Fault{.delay = 1000ms});
    // No searchId, so this runs on the test thread and emits no events.
    auto plain = fx.call("search", {{"query", "movie"}, {"kind", "all"}});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_TRUE(events->events().empty());  // nobody follows a search without an id
    auto live = start("same").get();
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ((*live)["releases"], (*plain)["releases"]);
    EXPECT_EQ((*live)["totalBeforeDedupe"], (*plain)["totalBeforeDedupe"]);
    ASSERT_EQ((*live)["indexers"].size(), 2u);
    // The last indexer's update is the answer itself.
    auto told = progress("same");
    // Fast finishes a second ahead of Slow, so its update is the second and last event.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1]["indexer"]["name"], "Fast");

    // Both ends of the 1 to 100 rule: the empty id and one of 101 characters.
    for (const std::string& bad : {std::string(), std::string(101, 'x')})
        EXPECT_EQ(fx.error_of("search", {{"query", "m"}, {"kind", "all"}, {"searchId", bad}}),
                  "invalid args `searchId` for command `search`: expected 1 to 100 characters")
            << bad;
}

TEST_F(SearchLive, AStopThatOvertakesItsSearchStillStopsIt) {
    prowlarr.set_fault(slow, Fault{.delay = 20'000ms});
    // Answers false since nothing runs under that id. Yet the search started afterwards ends
    // within 5 s with no releases, not even Fast's, and leaves no request open at the fake.
    EXPECT_EQ(fx.call("stop_search", {{"searchId", "early"}}).value(), OJson(false));
    auto r = start("early");
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    auto out = r.get();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE((*out)["releases"].empty());
    EXPECT_TRUE(eventually([&] { return prowlarr.open_searches() == 0; }));
}

// Calls the search core directly. The fake delays its indexer list by 20 s, and a second thread
// cancels the token after 200 ms, before any indexer is known.
TEST(SearchLiveOutcome, StoppedBeforeTheIndexerListIsAnEmptyAnswer) {
    fake::FakeProwlarr prowlarr{kKey};
    prowlarr.set_route_fault("/api/v1/indexer", Fault{.delay = 20'000ms});
    Config c;
    c.prowlarrUrl = prowlarr.url();
    c.prowlarrApiKey = kKey;
    HttpClient http;
    auto client = ProwlarrClient::create(c, http);
    ASSERT_TRUE(client);
    CancelToken stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.cancel();
    });
    SearchRequest req;
    req.query = "x";
    auto r = aggregated_search(*client, req, SearchLimits{}, stop);
    // Joined before the asserts: leaving through a failed ASSERT with the thread still joinable
    // would call std::terminate.
    stopper.join();
    // Being stopped this early is a successful, empty answer rather than an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->releases.empty());
    EXPECT_TRUE(r->indexers.empty());
}
