// The Prowlarr client, the aggregated search and the indexer commands over real loopback HTTP
// against the fake Prowlarr, plus one run of the real executable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "core/base/text.h"
#include "core/kernel/commands.h"
#include "core/search/fanout.h"
#include "core/search/prowlarr.h"
#include "core/search/rank.h"
#include "fakes/fake_prowlarr.h"
#include "support/app_fixture.h"
#include "support/testutil.h"

using namespace veltrin;
using veltrin::fake::FakeProwlarr;
using veltrin::fake::Fault;
using veltrin::fake::make_release;
using namespace std::chrono_literals;

namespace {

// The only key the fake Prowlarr accepts; SetUp hands the same value to the app's config, so a
// request that arrives with any other key is refused with 401.
constexpr const char* kKey = "it-secret-key";
constexpr std::int64_t GB = 1'000'000'000;
// Stands for the 15 s of production; longer under the sanitizers and under wine, where a loaded
// machine can take more than 1.5 s to list the indexers.
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN) || defined(_WIN32)
constexpr auto kIndexerLimit = 4000ms;
#else
// Stands in for the 15 s production limit so that the timeout tests finish quickly; tests work out
// their delays from it, for example kIndexerLimit + 3500ms.
constexpr auto kIndexerLimit = 1500ms;
#endif

// Each test gets its own app from AppFixture (app, error, configure, call, error_json_of) and its
// own fake Prowlarr on loopback, so recorded requests and indexers never carry over between tests.
class ProwlarrIT : public ::testing::Test, protected veltrin::test::AppFixture {
  protected:
    // SetUp runs after the prowlarr member is constructed, so its url() is already known when the
    // config is written.
    void SetUp() override {
        // The fixture may fail to build the app; error then says why, and no test body runs.
        ASSERT_TRUE(app) << error;
        ASSERT_TRUE(configure([&](Config& c) {
            // The trailing "///" checks that the client collapses extra slashes:
            // AddressKeyAndSearchParametersInOrder expects url("/api/v1/indexer") to equal the
            // plain address with the path appended.
            c.prowlarrUrl = prowlarr.url() + "///";
            c.prowlarrApiKey = kKey;
        }));
        // The limit lives in the search module's mutable state, so tests that need more room, such
        // as EveryIndexerAtOnce and BrokenAnswersFailOnlyTheirIndexer, overwrite it again before
        // they call search.
        app->module_state<SearchLimits>().indexer_limit = kIndexerLimit;
    }

    // Returns "(no error)" on success, so an EXPECT_EQ on a command that should fail but did not
    // prints a readable mismatch instead of throwing.
    std::string error_of(const std::string& name, const Json& args = Json::object()) {
        auto r = call(name, args);
        return r ? std::string("(no error)") : r.error().message();
    }
    // Builds the client from the config as it is at the time of the call, so tests that call
    // configure or set_config first get a client that uses the new address or key.
    ProwlarrClient client() { return *ProwlarrClient::create(app->config(), app->client); }

    // Registers an indexer with the fake and returns the id the fake gave it; releases and the
    // enable flag go straight into the record the fake serves.
    std::int32_t indexer(const std::string& name, std::vector<OJson> releases, bool enable = true) {
        fake::Indexer ix;
        ix.name = name;
        ix.enable = enable;
        ix.releases = std::move(releases);
        ix.match_any_query = true;  // the ranking is under test here, not the fake's matching
        return prowlarr.add_indexer(std::move(ix));
    }
    // Filters by path, which has no query string, while target keeps the query; tests compare
    // target when the parameters matter.
    std::vector<fake::RecordedRequest> requests_to(const std::string& path) {
        std::vector<fake::RecordedRequest> out;
        for (auto& r : prowlarr.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // Built with the accepted key; its recorded requests, faults and indexers are the state every
    // test inspects.
    FakeProwlarr prowlarr{kKey};
};

// Looks up an indexer's report in a search outcome by name and returns null when none matches, so
// tests need not rely on the report order.
OJson report(const OJson& outcome, const std::string& name) {
    for (const auto& r : outcome["indexers"])
        if (r["name"] == name) return r;
    return nullptr;
}

}  // namespace

// ---- the client ----

TEST_F(ProwlarrIT, AddressKeyAndSearchParametersInOrder) {
    // The client talks to the fake directly here, without the command layer, so exactly two
    // requests are recorded.
    auto c = client();
    EXPECT_EQ(c.url("/api/v1/indexer"), prowlarr.url() + "/api/v1/indexer");
    ASSERT_TRUE(c.list_indexers());
    // The arguments are query, categories, indexer ids and limit; the expected target shows the
    // space encoded as %20 and each category and id as its own repeated parameter.
    ASSERT_TRUE(c.search("the office", {2000, 5000}, {7}, 100));
    auto reqs = prowlarr.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/v1/indexer");
    EXPECT_EQ(
        reqs[1].target,
        "/api/v1/"
        "search?query=the%20office&type=search&limit=100&offset=0&categories=2000&categories=5000"
        "&indexerIds=7");
    // Both requests carry the key, the listing as well as the search.
    for (const auto& r : reqs) EXPECT_EQ(r.api_key, kKey);
}

TEST_F(ProwlarrIT, SystemStatus) {
    // The version string is set on the fake and must come back unchanged in the parsed status
    // object.
    prowlarr.set_version("1.99.0.1");
    auto s = client().system_status();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)["version"], "1.99.0.1");
}

TEST_F(ProwlarrIT, RefusalCarriesStatusAndFirst300Characters) {
    std::string body;
    for (int i = 0; i < 500; ++i) body += "é!";  // 1000 characters, 1500 bytes
    // A route fault makes every request to that path answer with this status and body, whatever
    // indexer is involved.
    prowlarr.set_route_fault("/api/v1/indexer", Fault{.status = 401, .body = body});
    std::string first300;
    // 150 repetitions make 300 characters but 450 bytes, so the message cuts by characters and
    // never splits the two-byte é.
    for (int i = 0; i < 150; ++i) first300 += "é!";
    EXPECT_EQ(error_of("list_indexers"), "Prowlarr rejected the request (401): " + first300);
    // The search command first lists the indexers, so the listing's refusal surfaces from search
    // with the same text.
    EXPECT_EQ(error_of("search", {{"query", "x"}, {"kind", "all"}}),
              "Prowlarr rejected the request (401): " + first300);
}

TEST_F(ProwlarrIT, WrongKeyIsRefusedByProwlarr) {
    Config c = app->config();
    c.prowlarrApiKey = "wrong";
    ASSERT_TRUE(app->set_config(c));
    // The fake's 401 for a wrong key has an empty body, so the message ends right after the colon
    // and space.
    EXPECT_EQ(error_of("list_indexers"), "Prowlarr rejected the request (401): ");
}

TEST_F(ProwlarrIT, UndecodableAnswersAreNetworkErrors) {
    prowlarr.set_route_fault("/api/v1/indexer", Fault{.malformed = true});
    // error_json_of gives the error as the JSON the front end receives, with kind and service next
    // to the text.
    auto listed = Json::parse(error_json_of("list_indexers"));
    EXPECT_TRUE(listed["error"].get<std::string>().starts_with(
        "network error: error decoding response body"))
        << listed;
    EXPECT_EQ(listed["kind"], "http");
    EXPECT_EQ(listed["service"], "prowlarr");
    // An empty Fault clears the route fault so that listing works again for the second half.
    prowlarr.set_route_fault("/api/v1/indexer", Fault{});

    fake::Indexer ix;
    ix.name = "NoTitle";
    ix.match_any_query = true;
    // The second release has no title; one such item fails the decoding of the whole answer, not
    // just that item.
    ix.releases = {make_release("Good.2020.1080p", 1, 1, "aa", {2000}),
                   OJson{{"size", 5}, {"seeders", 2}}};
    auto id = prowlarr.add_indexer(std::move(ix));
    // Called on the client directly, the decode error comes back as the call's error; through the
    // aggregated search it would only mark that indexer as failed.
    auto r = client().search("x", {}, {id}, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppError::Kind::Http);
    EXPECT_EQ(r.error().service, AppError::Service::Prowlarr);
    EXPECT_NE(r.error().message().find("missing field `title`"), std::string::npos)
        << r.error().message();
}

TEST_F(ProwlarrIT, StoppedProwlarrIsANetworkError) {
    indexer("A", {});
    // After stop nothing listens on the port, so every command meets a connection failure instead
    // of an HTTP status.
    prowlarr.stop();
    for (const char* cmd : {"list_indexers", "indexer_defs"}) {
        auto e = Json::parse(error_json_of(cmd));
        EXPECT_TRUE(e["error"].get<std::string>().starts_with("network error: "))
            << cmd << ": " << e;
        EXPECT_EQ(e["service"], "prowlarr") << cmd;
    }
    // search fails at its first step, the indexer listing, so it reports the same network error.
    EXPECT_TRUE(
        error_of("search", {{"query", "x"}, {"kind", "all"}}).starts_with("network error: "));
}

TEST_F(ProwlarrIT, WithoutApiKeyEveryCommandSaysNotConfigured) {
    Config c = app->config();
    // An empty key counts as not configured even though the URL is still set.
    c.prowlarrApiKey.clear();
    ASSERT_TRUE(app->set_config(c));
    const std::pair<const char*, Json> calls[] = {
        {"search", {{"query", "dune"}, {"kind", "all"}, {"indexerIds", Json::array()}}},
        {"list_indexers", Json::object()},
        {"indexer_defs", Json::object()},
        {"add_indexer", {{"name", "Uindex"}}},
        {"toggle_indexer", {{"id", 1}, {"enable", true}}},
        {"remove_indexer", {{"id", 1}}},
    };
    // Each command is checked separately so that a failure names the command in the trace.
    for (const auto& [name, args] : calls)
        EXPECT_EQ(error_of(name, args), "Prowlarr is not configured yet — open Settings") << name;
    // The commands refuse before building any request, so the fake records nothing.
    EXPECT_TRUE(prowlarr.requests().empty());
}

// ---- the aggregated search ----

TEST_F(ProwlarrIT, SearchFoldsScoresAndReportsInProwlarrsOrder) {
    // Alpha's movie hash is upper case and Beta's is lower case; the two are expected to fold into
    // one release.
    auto a = indexer(
        "Alpha",
        {make_release("Movie.One.2020.1080p.WEB-DL-GRP", 2 * GB, 10, "ABCDEF0123", {2000, 2040}),
         make_release("Show.Name.S01E01.720p.HDTV-X", 0, 5, "", {5000, 5040})});
    // Beta's show has no hash and a spaced title; it is expected to fold with Alpha's dotted
    // title.
    auto b = indexer(
        "Beta", {make_release("Movie.One.2020.1080p.WEB-DL-GRP", 2 * GB, 50, "abcdef0123", {2000}),
                 make_release("Show Name S01E01 720p HDTV-X", 3 * GB, 3, "", {5000})});
    // A disabled indexer is never asked, so its larger, better-seeded remux must not appear
    // anywhere in the result.
    indexer("Disabled",
            {make_release("Movie.One.2020.2160p.Remux-Z", 40 * GB, 900, "ffff", {2000})}, false);
    auto c = indexer("Gamma", {make_release("Unrelated.Doc.2019.DVDRip", 700'000'000, 0, "", {})});
    // Alpha answers 300 ms late, yet its report is expected first because reports follow
    // Prowlarr's listing order, not the order in which answers arrive.
    prowlarr.set_fault(a, Fault{.delay = 300ms});  // finishes last, still reported first

    auto r =
        call("search", {{"query", "  movie one "}, {"kind", "all"}, {"indexerIds", Json::array()}});
    ASSERT_TRUE(r) << r.error().message();
    const OJson& out = *r;
    // 5 is Alpha's 2 + Beta's 2 + Gamma's 1; the disabled indexer adds nothing.
    EXPECT_EQ(out["totalBeforeDedupe"], 5);
    // Five raw releases fold to three: the movie pair, the show pair and Gamma's documentary.
    ASSERT_EQ(out["releases"].size(), 3u);

    const OJson& movie = out["releases"][0];
    EXPECT_EQ(movie["title"], "Movie.One.2020.1080p.WEB-DL-GRP");
    // Of the two movie copies the one with 50 seeders beats Alpha's 10, so Beta's copy is the one
    // listed and Alpha moves to alsoOn.
    EXPECT_EQ(movie["indexer"], "Beta");
    EXPECT_EQ(movie["indexerId"], b);
    EXPECT_EQ(movie["seeders"], 50);
    EXPECT_EQ(movie["dupeCount"], 2);
    EXPECT_EQ(movie["alsoOn"], OJson::array({"Alpha"}));
    // The score is compared exactly because the calculation is deterministic; the sum in the
    // comment is the formula's trace.
    EXPECT_EQ(movie["score"].get<double>(), 63.86365126544865);  // 30 + 11 + 2 ln 51 + 0.3 * 50
    EXPECT_EQ(movie["kind"], "movie");
    EXPECT_EQ(movie["relevant"], true);
    EXPECT_EQ(movie["parsed"]["resolution"], "1080p");

    const OJson& show = out["releases"][1];
    EXPECT_EQ(show["title"], "Show.Name.S01E01.720p.HDTV-X");  // 5 seeders beat 3
    EXPECT_EQ(show["alsoOn"], OJson::array({"Beta"}));
    EXPECT_EQ(show["score"].get<double>(), 23.08351893845611);  // 14 + 4 + 2 ln 6 + 0.3 * 5
    EXPECT_EQ(show["kind"], "tv");
    // The show does not match "movie one", so it is kept and listed but marked not relevant.
    EXPECT_EQ(show["relevant"], false);

    EXPECT_EQ(out["releases"][2]["kind"], "other");

    ASSERT_EQ(out["indexers"].size(), 3u);
    // Pairs of indexer id and raw release count, in the order Prowlarr lists the enabled indexers.
    const std::pair<std::int32_t, int> order[] = {{a, 2}, {b, 2}, {c, 1}};
    for (std::size_t i = 0; i < 3; ++i) {
        const OJson& rep = out["indexers"][i];
        EXPECT_EQ(rep["id"], order[i].first);
        EXPECT_EQ(rep["count"], order[i].second);
        EXPECT_EQ(rep["ok"], true);
        EXPECT_EQ(rep["timedOut"], false);
    }
    // Alpha's reported time includes its 300 ms delay, so its elapsed time is measured per
    // indexer.
    EXPECT_GE(out["indexers"][0]["elapsedMs"].get<std::int64_t>(), 300);

    // One request per enabled indexer, trimmed text, no categories for "all".
    auto searches = requests_to("/api/v1/search");
    // Three enabled indexers, three requests; the disabled one gets none.
    ASSERT_EQ(searches.size(), 3u);
    for (const auto& s : searches) {
        EXPECT_TRUE(s.target.starts_with(
            "/api/v1/search?query=movie%20one&type=search&limit=100&offset=0&indexerIds="))
            << s.target;
        EXPECT_EQ(s.target.find("categories"), std::string::npos);
    }
}

TEST_F(ProwlarrIT, KindAndIdFilterShapeTheRequests) {
    // A and C surround B in the listing to show that the id filter, not the position in the list,
    // picks B.
    indexer("A", {});
    auto b = indexer("B", {make_release("Show.S01E01.1080p", GB, 1, "h1", {5040})});
    indexer("C", {});
    // Id 999 names no indexer and is dropped without an error; only B is searched and reported.
    auto r = call("search", {{"query", "show"}, {"kind", "tv"}, {"indexerIds", {b, 999}}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["indexers"].size(), 1u);
    EXPECT_EQ((*r)["indexers"][0]["name"], "B");
    auto searches = requests_to("/api/v1/search");
    ASSERT_EQ(searches.size(), 1u);
    // kind tv sends category 5000, and the category comes before the indexer id in the query.
    EXPECT_NE(searches[0].target.find(fmt::format("&categories=5000&indexerIds={}", b)),
              std::string::npos);

    // Clearing the log keeps the first search's requests out of the checks that follow.
    prowlarr.clear_requests();
    // With no indexerIds the search goes to all three enabled indexers, each with the movies
    // category 2000.
    ASSERT_TRUE(call("search", {{"query", "show"}, {"kind", "movies"}}));
    for (const auto& s : requests_to("/api/v1/search"))
        EXPECT_NE(s.target.find("&categories=2000&indexerIds="), std::string::npos) << s.target;
}

TEST_F(ProwlarrIT, SlowIndexerTimesOutAtTheLimitWhileOthersReturn) {
    auto slow = indexer("Slow", {make_release("Late.Movie.2021.1080p", GB, 9, "s1", {2000})});
    indexer("Fast", {make_release("Quick.Movie.2021.1080p", GB, 9, "f1", {2000})});
    // With the default limit of 1500 ms the slow answer would come at 5000 ms.
    constexpr auto kSlow = kIndexerLimit + 3500ms;
    prowlarr.set_fault(slow, Fault{.delay = kSlow});
    // The time is measured around the whole call to show that it returns without waiting for the
    // slow indexer.
    auto start = std::chrono::steady_clock::now();
    auto r = call("search", {{"query", "movie"}, {"kind", "all"}});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r) << r.error().message();
    auto rep = report(*r, "Slow");
    EXPECT_EQ(rep["timedOut"], true);
    EXPECT_EQ(rep["ok"], false);
    EXPECT_EQ(rep["count"], 0);
    // A 50 ms margin below the limit allows for timer granularity; the lower bound shows the
    // indexer was given its full limit.
    EXPECT_GE(rep["elapsedMs"].get<std::int64_t>(), (kIndexerLimit - 50ms).count());
    EXPECT_LT(rep["elapsedMs"].get<std::int64_t>(), kSlow.count());  // abandoned, not waited for
    EXPECT_LT(took, kSlow);
    EXPECT_EQ(report(*r, "Fast")["ok"], true);
    ASSERT_EQ((*r)["releases"].size(), 1u);
    EXPECT_EQ((*r)["releases"][0]["title"], "Quick.Movie.2021.1080p");
}

TEST_F(ProwlarrIT, EveryIndexerAtOnce) {
    // The limit is raised well above the answer delay so that no indexer times out while all 60
    // are open.
    app->module_state<SearchLimits>().indexer_limit = 8000ms;
    // Each answer waits long enough for all 60 requests to be open at once; a program under wine
    // takes longer to open them.
#ifdef _WIN32
    constexpr auto kAnswerDelay = 3000ms;
#else
    constexpr auto kAnswerDelay = 1000ms;
#endif
    for (int i = 0; i < 60; ++i) {
        auto id = indexer(fmt::format("Ix{:02}", i),
                          {make_release(fmt::format("Film.{}.2020.1080p", i), GB, i, "", {2000})});
        // Every answer waits, so the requests overlap in time; the fake records the largest number
        // in flight at once.
        prowlarr.set_fault(id, Fault{.delay = kAnswerDelay});
    }
    prowlarr.clear_requests();
    auto r = call("search", {{"query", "film"}, {"kind", "all"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["releases"].size(), 60u);
    // 60 at once shows that the search opens every indexer's request together without a cap.
    EXPECT_EQ(prowlarr.max_concurrent_searches(), 60);
}

TEST_F(ProwlarrIT, FailuresTimeoutsAndTheAllFailedError) {
    auto a = indexer("A", {});
    auto b = indexer("B", {});
    auto c = indexer("C", {});
    // A 500 from all three indexers, with none timing out, turns the search into an error rather
    // than an empty result.
    for (auto id : {a, b, c}) prowlarr.set_fault(id, Fault{.status = 500, .body = "boom"});
    EXPECT_EQ(error_of("search", {{"query", "x"}, {"kind", "all"}}),
              "all indexers failed — is Prowlarr healthy?");

    // One timing out is enough for an empty success with three reports.
    prowlarr.set_fault(b, Fault{.delay = kIndexerLimit + 1500ms});
    // The command logs to standard error; capturing it lets the test check the wording of both log
    // lines.
    testing::internal::CaptureStderr();
    auto r = call("search", {{"query", "say \"hi\""}, {"kind", "all"}});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE((*r)["releases"].empty());
    ASSERT_EQ((*r)["indexers"].size(), 3u);
    EXPECT_EQ((*r)["indexers"][1]["timedOut"], true);
    for (auto i : {0, 2}) {
        EXPECT_EQ((*r)["indexers"][i]["ok"], false);
        EXPECT_EQ((*r)["indexers"][i]["timedOut"], false);
    }
    // The failure line names the indexer and repeats the refusal message with status and body.
    EXPECT_NE(err.find("[veltrin] indexer A failed: Prowlarr rejected the request (500): boom\n"),
              std::string::npos)
        << err;
    // The logged query escapes its inner quotes, and the raw count is 0 because nobody answered
    // with releases.
    EXPECT_NE(err.find("[veltrin] search \"say \\\"hi\\\"\" kind=all -> 0 raw results\n"),
              std::string::npos)
        << err;
}

TEST_F(ProwlarrIT, BrokenAnswersFailOnlyTheirIndexer) {
    // Room for the 40 MB answer to reach the body cap on a busy machine: the cap is under test.
    app->module_state<SearchLimits>().indexer_limit = 30'000ms;
    indexer("Good", {make_release("Good.Movie.2020.1080p", GB, 3, "g", {2000})});
    // Each broken indexer also holds a release, so a count of 1 before dedupe shows that none of
    // their releases got through.
    auto bad = [&](const std::string& name, Fault f) {
        auto id = indexer(name, {make_release("Bad.Movie.2020", GB, 3, "b" + name, {2000})});
        prowlarr.set_fault(id, std::move(f));
    };
    bad("Malformed", Fault{.malformed = true});
    // 40 MiB is expected to exceed the per-answer body cap and fail that indexer without a
    // timeout.
    bad("Huge", Fault{.huge_bytes = 40u << 20});
    bad("Dropped", Fault{.drop = true});
    bad("Refused", Fault{.status = 403, .body = "forbidden"});
    auto r = call("search", {{"query", "movie"}, {"kind", "all"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["totalBeforeDedupe"], 1);
    EXPECT_EQ(report(*r, "Good")["ok"], true);
    for (const char* name : {"Malformed", "Huge", "Dropped", "Refused"}) {
        EXPECT_EQ(report(*r, name)["ok"], false) << name;
        EXPECT_EQ(report(*r, name)["timedOut"], false) << name;
    }
}

TEST_F(ProwlarrIT, NothingEnabledIsAnEmptySuccessAndListingErrorsPassThrough) {
    // The only indexer is disabled, so no search request goes out at all.
    indexer("Off", {make_release("X.2020", GB, 1, "x", {})}, false);
    auto r = call("search", {{"query", "x"}, {"kind", "all"}});
    ASSERT_TRUE(r);
    // The whole answer is compared as text, so the key order releases, totalBeforeDedupe, indexers
    // is part of the expectation.
    EXPECT_EQ(r->dump(), R"({"releases":[],"totalBeforeDedupe":0,"indexers":[]})");
    // From now on the indexer listing fails; search must hand that status and body back unchanged.
    prowlarr.set_route_fault("/api/v1/indexer", Fault{.status = 503, .body = "starting up"});
    EXPECT_EQ(error_of("search", {{"query", "x"}, {"kind", "all"}}),
              "Prowlarr rejected the request (503): starting up");
}

// A Prowlarr that never answers the indexer list holds a search for the indexer limit (1.5 s
// here, 4 s under the sanitizers), not for the 30 s it would take.
TEST_F(ProwlarrIT, HungIndexerListEndsTheSearchAtTheLimit) {
    indexer("A", {make_release("Film.2020.1080p", GB, 1, "a1", {2000})});
    // The listing hangs for 30 s; the expected timeout text shows that the indexer limit bounds
    // the listing too.
    prowlarr.set_route_fault("/api/v1/indexer", Fault{.delay = 30'000ms});
    auto start = std::chrono::steady_clock::now();
    std::string err = error_of("search", {{"query", "film"}, {"kind", "all"}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(err.starts_with("network error: operation timed out")) << err;
    // 10 s leaves room for start-up while staying far below the 30 s hang.
    EXPECT_LT(took, 10'000ms);
    // With no indexer list there are no indexers to ask, so no search request is made.
    EXPECT_TRUE(requests_to("/api/v1/search").empty());
}

// What all answers of one search may hold together: the answers that find it spent are cut,
// keep the releases read before the cut, and their reports say so in words.
TEST_F(ProwlarrIT, AnswersPastTheSearchBudgetAreCutAndReported) {
    // The size of one release as JSON plus 1 for the comma between items, used to turn byte
    // budgets into release counts.
    const std::size_t item =
        make_release("Huge.Answer.2024.1080p.WEB-DL-FAKE", 1, 1, "", {2000}).dump().size() + 1;
    for (int i = 0; i < 3; ++i)
        prowlarr.set_fault(indexer(fmt::format("Big{}", i), {}), Fault{.huge_bytes = 400u << 10});
    indexer("Small", {make_release("Small.Film.2020.1080p", GB, 3, "s1", {2000})});
    SearchRequest req;
    req.query = "film";
    auto out =
        aggregated_search(client(), req, {.indexer_limit = 8000ms, .answer_bytes = 600u << 10});
    ASSERT_TRUE(out) << out.error().message();
    // bytes_read counts what was read across all answers, so it stays within the shared budget.
    EXPECT_LE(out->bytes_read, 600u << 10);
    std::uint64_t total = 0;
    int cut = 0;
    for (const auto& rep : out->indexers) {
        SCOPED_TRACE(rep.name);
        // A cut answer still counts as ok: it keeps the releases read before the cut.
        EXPECT_TRUE(rep.ok);
        total += rep.count;
        if (rep.detail) {
            ++cut;
            EXPECT_EQ(*rep.detail,
                      fmt::format("answer cut short: this search's answers reached their 600 KB "
                                  "limit, so only the {} results read before the cut are listed",
                                  rep.count));
        } else if (rep.name != "Small") {
            // An uncut Big answer holds at least 400 KiB of items, for example 400 × 1024 / item
            // releases rounded up.
            EXPECT_GE(rep.count * item, 400u << 10);  // read whole
        }
    }
    EXPECT_GE(cut, 1);
    EXPECT_GT(total, 0u);
    // All listed releases together fit within the 600 KiB budget.
    EXPECT_LE(total * item, 600u << 10);
    EXPECT_EQ(out->totalBeforeDedupe, total);
    // The report goes out with the search's answer.
    auto text = to_json_text(*out);
    // to_json_text is the form sent to the front end; the detail field must survive into it.
    EXPECT_NE(text.find("\"detail\":\"answer cut short: "), std::string::npos);
}

// ---- indexer management ----

TEST_F(ProwlarrIT, CatalogueAndAdding) {
    // The demo fixture fills the fake with a catalogue of definitions and configured indexers.
    fake::load_demo_fixture(prowlarr);
    auto defs = call("indexer_defs");
    ASSERT_TRUE(defs) << defs.error().message();
    std::vector<std::string> names;
    for (const auto& d : *defs) names.push_back(d["name"]);
    EXPECT_TRUE(
        std::is_sorted(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
            // The order is case-insensitive, by lower-cased text, which is also why the name with
            // a non-ASCII first letter sorts last.
            return unicode::to_lower(x) < unicode::to_lower(y);
        }));
    // These four definitions are in the fixture but must not be offered; every remaining one is
    // public.
    for (const char* gone : {"BeyondHD", "NZBgeek", "Newznab Generic", "SemiPub"})
        EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
    EXPECT_EQ(names.back(), "Ölfilm");  // after "É..." and every ASCII name
    for (const auto& d : *defs) {
        EXPECT_EQ(d["privacy"], "public");
        // Descriptions are expected to come back at most 180 bytes long.
        EXPECT_LE(d["description"].get<std::string>().size(), 180u);
    }

    auto added = call("add_indexer", {{"name", "TorrentProject2"}});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, "TorrentProject2");
    auto posts = prowlarr.requests();
    auto post =
        std::find_if(posts.begin(), posts.end(), [](auto& r) { return r.method == "POST"; });
    ASSERT_NE(post, posts.end());
    auto body = OJson::parse(post->body);
    // The command overrides two of the definition's fields before posting it, as the two comments
    // state.
    EXPECT_EQ(body["enable"], true);     // the definition said false
    EXPECT_EQ(body["appProfileId"], 1);  // the definition said 0
    EXPECT_EQ(body["implementation"], "Cardigann");
    auto list = call("list_indexers");
    ASSERT_TRUE(list);
    // The newly added indexer appears at the end of the listing, already enabled.
    EXPECT_EQ(list->back()["name"], "TorrentProject2");
    EXPECT_EQ(list->back()["enable"], true);

    // The fake refuses this definition with a 400 that mentions CloudFlare; the text passes
    // through after the usual prefix.
    std::string cf = error_of("add_indexer", {{"name", "1337x"}});
    EXPECT_TRUE(cf.starts_with("Prowlarr rejected the request (400): ")) << cf;
    EXPECT_NE(cf.find("CloudFlare"), std::string::npos) << cf;
    // Definition names match case-sensitively: the lower-case spelling finds nothing and nothing
    // is posted.
    EXPECT_EQ(error_of("add_indexer", {{"name", "torrentproject2"}}),
              "no definition named torrentproject2");
}

TEST_F(ProwlarrIT, ToggleWritesTheWholeRecordBack) {
    auto id = indexer("Target", {});
    // The stored record is taken before the toggle, so the PUT body can be compared against it
    // with only enable changed.
    auto before = *prowlarr.indexer_record(id);
    auto r = call("toggle_indexer", {{"id", id}, {"enable", false}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
    auto puts = prowlarr.requests();
    auto put = std::find_if(puts.begin(), puts.end(), [](auto& q) { return q.method == "PUT"; });
    ASSERT_NE(put, puts.end());
    EXPECT_EQ(put->path, fmt::format("/api/v1/indexer/{}", id));
    auto expected = before;
    expected["enable"] = false;
    // Every other field is written back as it was read, so the PUT does not drop fields that
    // Prowlarr keeps.
    EXPECT_EQ(OJson::parse(put->body), expected);
    EXPECT_EQ((*call("list_indexers"))[0]["enable"], false);

    // An unknown id is refused by Prowlarr with 404, on the read before any write.
    EXPECT_TRUE(error_of("toggle_indexer", {{"id", 4242}, {"enable", true}})
                    .starts_with("Prowlarr rejected the request (404): "));
    // 1 << 40 does not fit the 32-bit id, so the command rejects its arguments before any request.
    EXPECT_TRUE(error_of("toggle_indexer", {{"id", 1LL << 40}, {"enable", true}})
                    .starts_with("invalid args `id`"));
}

TEST_F(ProwlarrIT, ToggleOfARecordThatIsNotAnObjectSendsNothing) {
    auto id = indexer("Odd", {});
    // The record read for the toggle answers with a JSON array instead of an object.
    prowlarr.set_route_fault(fmt::format("/api/v1/indexer/{}", id),
                             Fault{.status = 200, .body = "[1, 2]"});
    auto r = call("toggle_indexer", {{"id", id}, {"enable", false}});
    ASSERT_FALSE(r);
    // With no object to change, the command fails before any PUT is sent.
    for (const auto& q : prowlarr.requests()) EXPECT_NE(q.method, "PUT");
}

TEST_F(ProwlarrIT, Remove) {
    auto keep = indexer("Keep", {});
    auto gone = indexer("Gone", {});
    // Removing returns null on success, like toggle.
    auto r = call("remove_indexer", {{"id", gone}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
    auto list = *call("list_indexers");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], keep);
    // A second removal of the same id finds nothing and passes Prowlarr's 404 through.
    EXPECT_TRUE(error_of("remove_indexer", {{"id", gone}})
                    .starts_with("Prowlarr rejected the request (404): "));
}

// ---- the real executable ----

TEST(ProwlarrCli, InvokeSearchAgainstTheFake) {
    // These tests run the program as a separate process against a fake of their own, outside the
    // fixture.
    FakeProwlarr prowlarr{kKey};
    fake::load_demo_fixture(prowlarr);
    test::TempDir dir;
    // The address has a trailing slash and the config goes into the data directory that
    // VELTRIN_DATA_DIR points the program to.
    test::write_text(dir.path() / "config.json",
                     OJson{{"prowlarrUrl", prowlarr.url() + "/"}, {"prowlarrApiKey", kKey}}.dump());
    auto run =
        test::run_process({VELTRIN_BINARY, "invoke", "search",
                           R"({"query": "dune messiah", "kind": "movies", "indexerIds": []})"},
                          {{"VELTRIN_DATA_DIR", dir.str()}});
    // On success the program prints the JSON result to standard output and exits 0.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto out = OJson::parse(run.out);
    // The remux seen on TorrentsCSV (412 seeders) and Uindex (655, upper-case hash) folds to
    // Uindex's copy.
    const OJson* remux = nullptr;
    for (const auto& r : out["releases"])
        if (r["title"].get<std::string>().find("REMUX") != std::string::npos) remux = &r;
    ASSERT_NE(remux, nullptr);
    EXPECT_EQ((*remux)["indexer"], "Uindex");
    EXPECT_EQ((*remux)["dupeCount"], 2);
    EXPECT_EQ((*remux)["alsoOn"], OJson::array({"TorrentsCSV"}));
    EXPECT_EQ((*remux)["score"].get<double>(), 212.97232157788818);  // 34 + 16 + 2 ln 656 + 150
    EXPECT_EQ((*remux)["kind"], "movie");
    EXPECT_EQ((*remux)["relevant"], true);
    // The folded remux has the highest score, so it is listed first.
    EXPECT_EQ(out["releases"][0]["title"], (*remux)["title"]);  // best first
    // The disabled indexer is not asked; the others report in Prowlarr's order.
    std::vector<std::string> names;
    for (const auto& r : out["indexers"]) names.push_back(r["name"]);
    // The demo fixture's disabled indexer is missing from this list because it was not asked.
    EXPECT_EQ(names, (std::vector<std::string>{"TorrentsCSV", "Uindex", "TorrentDownloads",
                                               "SubsPlease"}));
    EXPECT_NE(run.err.find("[veltrin] search \"dune messiah\" kind=movies -> "), std::string::npos)
        << run.err;

    // The rewritten config has no key, so the program must refuse before contacting the fake.
    test::write_text(dir.path() / "config.json", OJson{{"prowlarrUrl", prowlarr.url()}}.dump());
    auto no_key = test::run_process({VELTRIN_BINARY, "invoke", "list_indexers"},
                                    {{"VELTRIN_DATA_DIR", dir.str()}});
    // A failed command exits 1 and prints the error text on standard error.
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_NE(no_key.err.find("Prowlarr is not configured yet — open Settings"), std::string::npos)
        << no_key.err;
}

// An indexer whose answer nests 300,000 arrays fails with the decode error; the program and the
// other indexer's results carry on.
TEST(ProwlarrCli, InvokeSearchSurvivesADeeplyNestedAnswer) {
    FakeProwlarr prowlarr{kKey};
    fake::Indexer deep;
    deep.name = "Deep";
    deep.match_any_query = true;
    // 300,000 opening and closing brackets make a valid but very deep document; decoding is
    // expected to stop at 128 levels instead of recursing further.
    deep.fault = Fault{.status = 200, .body = std::string(300000, '[') + std::string(300000, ']')};
    prowlarr.add_indexer(std::move(deep));
    fake::Indexer plain;
    plain.name = "Plain";
    plain.match_any_query = true;
    plain.releases = {make_release("Flat.Film.2020.1080p.WEB-DL-GRP", GB, 5, "cc33", {2000})};
    prowlarr.add_indexer(std::move(plain));
    test::TempDir dir;
    test::write_text(dir.path() / "config.json",
                     OJson{{"prowlarrUrl", prowlarr.url()}, {"prowlarrApiKey", kKey}}.dump());

    auto run = test::run_process(
        {VELTRIN_BINARY, "invoke", "search", R"({"query": "film", "kind": "movies"})"},
        {{"VELTRIN_DATA_DIR", dir.str()}});
    // The decode failure of one indexer is not fatal: the run still exits 0.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto out = OJson::parse(run.out);
    ASSERT_EQ(out["indexers"].size(), 2u);
    EXPECT_EQ(out["indexers"][0]["name"], "Deep");
    EXPECT_EQ(out["indexers"][0]["ok"], false);
    EXPECT_EQ(out["indexers"][0]["timedOut"], false);
    EXPECT_EQ(out["indexers"][1]["ok"], true);
    ASSERT_EQ(out["releases"].size(), 1u);
    EXPECT_NE(run.err.find("[veltrin] indexer Deep failed: network error: error decoding response "
                           "body: nesting deeper than 128 levels\n"),
              std::string::npos)
        << run.err;
}

// The production limit, end to end: an indexer that would answer after 16 s is abandoned at 15 s
// and reported as timed out, while the other indexer's results come back.
TEST(ProwlarrCli, InvokeSearchAbandonsAnIndexerAtFifteenSeconds) {
    FakeProwlarr prowlarr{kKey};
    fake::Indexer slow;
    slow.name = "Sluggish";
    slow.match_any_query = true;
    slow.releases = {make_release("Late.Film.2020.1080p.WEB-DL-GRP", GB, 50, "aa11", {2000})};
    slow.fault.delay = 16'000ms;
    prowlarr.add_indexer(std::move(slow));
    fake::Indexer fast;
    fast.name = "Brisk";
    fast.match_any_query = true;
    fast.releases = {make_release("Prompt.Film.2020.1080p.WEB-DL-GRP", GB, 5, "bb22", {2000})};
    prowlarr.add_indexer(std::move(fast));
    test::TempDir dir;
    test::write_text(dir.path() / "config.json",
                     OJson{{"prowlarrUrl", prowlarr.url()}, {"prowlarrApiKey", kKey}}.dump());

    auto start = std::chrono::steady_clock::now();
    auto run = test::run_process(
        {VELTRIN_BINARY, "invoke", "search", R"({"query": "film", "kind": "movies"})"},
        {{"VELTRIN_DATA_DIR", dir.str()}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // No lingering after the search (start-up, including the keyring probe, takes about a second).
    EXPECT_LT(took, 20'000ms);
    auto out = OJson::parse(run.out);
    ASSERT_EQ(out["indexers"].size(), 2u);
    const auto& late = out["indexers"][0];
    EXPECT_EQ(late["name"], "Sluggish");
    EXPECT_EQ(late["timedOut"], true);
    EXPECT_EQ(late["ok"], false);
    EXPECT_EQ(late["count"], 0);
    // Cut at the limit, not waited out: the answer would have come at 16 s.
    EXPECT_GE(late["elapsedMs"].get<std::int64_t>(), 14'900);
    // 14,900 to 15,500 ms allows for scheduling on both sides of the 15 s limit.
    EXPECT_LT(late["elapsedMs"].get<std::int64_t>(), 15'500);
    EXPECT_EQ(out["indexers"][1]["name"], "Brisk");
    EXPECT_EQ(out["indexers"][1]["ok"], true);
    ASSERT_EQ(out["releases"].size(), 1u);
    EXPECT_EQ(out["releases"][0]["title"], "Prompt.Film.2020.1080p.WEB-DL-GRP");
}

// ---- behind a proxy ----

TEST_F(ProwlarrIT, BehindARedirectOnTheSameHostEveryCallWorks) {
    // 1 << 30 is just an int size for the release; the indexer's only release should be found
    // through the redirect.
    indexer("One", {make_release("Some.Show.S01E01.1080p.WEB-DL-GRP", 1 << 30, 10, "", {5000})});
    // The address points at a path on the same host that the fake redirects, so each call must
    // follow the redirect.
    ASSERT_TRUE(configure([&](Config& c) { c.prowlarrUrl = prowlarr.url() + "/moved"; }));
    auto listed = call("list_indexers");
    ASSERT_TRUE(listed) << listed.error().message();
    auto found = call("search", {{"query", "some show"}, {"kind", "all"}});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)["releases"].size(), 1u);
    auto tested = call("test_connections");
    ASSERT_TRUE(tested);
    // test_connections must also follow the redirect and report Prowlarr as reachable.
    EXPECT_EQ((*tested)["prowlarrOk"], true) << tested->dump();
    // The key is sent on every request, the redirected ones included.
    for (const auto& r : prowlarr.requests()) EXPECT_EQ(r.api_key, kKey) << r.target;
}

TEST_F(ProwlarrIT, ARedirectToAnotherHostFailsAndThatHostSeesNoKey) {
    indexer("One", {});
    FakeProwlarr other("other-key", 0, "127.0.0.2");
    prowlarr.set_redirect_base(other.url());
    // Requests under this path are redirected to the other fake's base address.
    ASSERT_TRUE(configure([&](Config& c) { c.prowlarrUrl = prowlarr.url() + "/away"; }));
    std::string expected = fmt::format(
        "network error: http://127.0.0.1:{} redirected to another server "
        "(http://127.0.0.2:{}); the redirect was refused and nothing was sent there — "
        "set the address the service really answers on",
        prowlarr.port(), other.port());
    // The error names both addresses and tells the user what to set instead.
    EXPECT_EQ(error_of("list_indexers"), expected);
    EXPECT_EQ(error_of("search", {{"query", "x"}, {"kind", "all"}}), expected);
    // add_indexer first reads the catalogue, so it meets the same refused redirect; only the
    // prefix is checked.
    EXPECT_EQ(error_of("add_indexer", {{"name", "Anything"}}).find("network error:"), 0u);
    // No request reached the other host, so the key never left the configured server.
    EXPECT_TRUE(other.requests().empty());
}
