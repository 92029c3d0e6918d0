// The downloads, torrent_action, torrent_details and test_connections commands over loopback fakes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/downloads/downloads.h"
#include "core/downloads/qbit.h"
#include "core/kernel/commands.h"
#include "fakes/fake_downloads.h"
#include "fakes/fake_qbit.h"
#include "support/app_fixture.h"
#include "support/loopback_server.h"
#include "support/qbit_fixture.h"

using namespace veltrin;
using namespace veltrin::test;
using namespace std::chrono_literals;

namespace {

// AppFixture provides app, error, configure and call; the fake qBittorrent and a FakeDownloads
// serving Prowlarr's endpoints listen on loopback for every test.
class Commands : public ::testing::Test, protected veltrin::test::AppFixture {
  protected:
    FakeQbit qbit;
    FakeDownloads prowlarr;

    void SetUp() override {
        ASSERT_TRUE(app) << error;
        // Points the app at both fakes with working credentials before each test.
        ASSERT_TRUE(configure([&](Config& c) {
            c.qbitUrl = qbit.url();
            c.qbitUsername = "admin";
            c.qbitPassword = "secret";
            c.prowlarrUrl = prowlarr.url();
            c.prowlarrApiKey = "k";
        }));
        // The one torrent record omits several fields, such as dlspeed and category; the expected
        // output below shows them filled in.
        qbit.set_torrents_answer(
            200, R"([{"hash":"h1","name":"A","state":"stalledDL","save_path":"/d","added_on":5,
            "progress":1,"ratio":0,"size":10}])");
    }

    // configure wrapped in an assertion, so a failed reconfiguration is reported as a test
    // failure.
    void reconfigure(const std::function<void(Config&)>& change) { ASSERT_TRUE(configure(change)); }

    Result<OJson> invoke(const std::string& name, const Json& args = Json::object()) {
        return call(name, args);
    }
};

TEST_F(Commands, DownloadsFiltersByTheCategoryAndPassesRecordsThrough) {
    auto r = invoke("downloads", {{"all", false}});
    ASSERT_TRUE(r) << r.error().message();
    // Missing fields come out as 0 or empty strings, progress and ratio as floating values (1.0,
    // 0.0), and "transfer" carries the fake's transfer figures, which this test never sets.
    EXPECT_EQ(
        compact(*r),
        R"({"torrents":[{"hash":"h1","name":"A","size":10,"progress":1.0,"dlspeed":0,"upspeed":0,"eta":0,)"
        R"("state":"stalledDL","category":"","save_path":"/d","added_on":5,"num_seeds":0,"num_leechs":0,)"
        R"("ratio":0.0,"content_path":""}],"transfer":{"dl_info_speed":1000,"up_info_speed":20,)"
        R"("dl_info_data":5000,"up_info_data":60}})");

    using Query = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string category;
        bool all;
        Query query;
    };
    // The category filter is sent only when a category is set and "all" is false; an empty
    // category or all=true lists every torrent. Each query asks for newest first.
    for (const auto& c :
         {Case{"veltrin",
               false,
               {{"sort", "added_on"}, {"reverse", "true"}, {"category", "veltrin"}}},
          Case{"veltrin", true, {{"sort", "added_on"}, {"reverse", "true"}}},
          Case{"", false, {{"sort", "added_on"}, {"reverse", "true"}}}}) {
        reconfigure([&](Config& cfg) { cfg.qbitCategory = c.category; });
        ASSERT_TRUE(invoke("downloads", {{"all", c.all}}));
        // back() checks the query of the latest request only, the one this case made.
        EXPECT_EQ(qbit.requests_to("/api/v2/torrents/info").back().query, c.query)
            << c.category << c.all;
    }
}

TEST_F(Commands, DownloadsSurvivesABrokenTransferAnswerButNotABrokenList) {
    // A 500, an object without the expected fields and a body that is not JSON each leave
    // "transfer" null, while the torrent list still comes through.
    for (auto [status, body] :
         std::vector<std::pair<int, std::string>>{{500, "oops"}, {200, "{}"}, {200, "nope"}}) {
        qbit.set_transfer_answer(status, body);
        auto r = invoke("downloads", {{"all", true}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)["torrents"].size(), 1u);
        EXPECT_TRUE((*r)["transfer"].is_null()) << body;
    }
    // A list that is not a JSON array fails the whole command with a decoding error.
    qbit.set_torrents_answer(200, R"({"not":"a list"})");
    auto r = invoke("downloads", {{"all", true}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("network error: error decoding response body"))
        << r.error().message();
}

TEST_F(Commands, TorrentActionAnswersNullOrTheError) {
    const std::string hash(40, 'c');
    // A valid 40-character hash with the "delete" action answers null.
    auto r = invoke("torrent_action", {{"action", "delete"}, {"hash", hash}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, OJson(nullptr));
    // "pause" is not an accepted action: the command fails and no request reaches qBittorrent's
    // pause endpoint.
    r = invoke("torrent_action", {{"action", "pause"}, {"hash", hash}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown action pause");
    EXPECT_TRUE(qbit.requests_to("/api/v2/torrents/pause").empty());
}

// qBittorrent reads "all" as every torrent and "a|b" as several: only one real hash may pass.
TEST_F(Commands, TorrentCommandsRefuseWhatIsNotOneHash) {
    const auto deletes = qbit.requests_to("/api/v2/torrents/delete").size();
    // Refused: "all", an empty hash, two hashes joined by "|", 39 and 41 characters, a non-hex
    // 'g', and a trailing newline; each one is tried with both commands.
    for (const std::string& hash : std::vector<std::string>{
             "all", "", std::string(40, 'a') + "|" + std::string(40, 'b'), std::string(39, 'a'),
             std::string(40, 'g'), std::string(41, 'a'), std::string(40, 'a') + "\n"}) {
        for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
                 {"torrent_action", {{"action", "deleteWithFiles"}, {"hash", hash}}},
                 {"torrent_details", {{"hash", hash}}}}) {
            auto r = invoke(name, args);
            ASSERT_FALSE(r) << name << " " << hash;
            EXPECT_TRUE(r.error().message().starts_with("invalid torrent hash "))
                << r.error().message();
        }
    }
    // The delete count is unchanged and no properties request was made, so every refusal happens
    // before any request is sent.
    EXPECT_EQ(qbit.requests_to("/api/v2/torrents/delete").size(), deletes);
    EXPECT_TRUE(qbit.requests_to("/api/v2/torrents/properties").empty());
    // Uppercase hex is accepted, and so is a 64-character hash.
    for (const auto& ok : {std::string(40, 'A'), std::string(64, '0')})
        EXPECT_TRUE(is_torrent_hash(ok)) << ok;
}

// Versions are a peer's words shown to the user: cut short, trimmed, with no terminal controls,
// however much the peer sends.
TEST_F(Commands, TestConnectionsShowsVersionsShortAndOnOneLine) {
    // The forged version holds an ESC clear-screen sequence and a newline followed by a fake
    // "[veltrin]" diagnostic prefix.
    const std::string forged = "v5.0.1\x1b[2J\n[veltrin] forged ";
    const std::string shown = "v5.0.1\\u{1b}[2J\\n[veltrin] forged " + std::string(100 - 28, 'x');
    // The qBittorrent version starts with "\n " (trimmed away) and ends with 16 MiB of x's, to
    // show the answer is cut however much is sent.
    FakeQbit loud(FakeQbit::Options{.app_version = "\n " + forged + std::string(16 << 20, 'x')});
    reconfigure([&](Config& c) { c.qbitUrl = loud.url(); });
    prowlarr.on(
        "/api/v1/system/status",
        {200, OJson{{"version", forged + std::string(5000, 'x')}}.dump(), "application/json"});
    auto r = invoke("test_connections");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["qbitOk"], true);
    EXPECT_EQ((*r)["qbitDetail"], "qBittorrent " + shown);
    EXPECT_EQ((*r)["prowlarrOk"], true);
    EXPECT_EQ((*r)["prowlarrDetail"], "Prowlarr " + shown);
}

// The two checks run side by side: each service answers "together" only while the other one's
// request is in flight as well ("alone" after 5 s).
TEST_F(Commands, TestConnectionsChecksBothServicesAtOnce) {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    // Each handler counts itself in, wakes the other, and waits up to 5 s for both to be inside;
    // the predicate form returns true only once inside reaches 2.
    auto meet = [&]() -> std::string {
        std::unique_lock lk(mu);
        ++inside;
        cv.notify_all();
        return cv.wait_for(lk, 5s, [&] { return inside >= 2; }) ? "together" : "alone";
    };
    LoopbackServer prowlarr_srv, qbit_srv;
    prowlarr_srv.http().Get(
        "/api/v1/system/status", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(OJson{{"version", meet()}}.dump(), "application/json");
        });
    qbit_srv.http().Get("/api/v2/app/version",
                        [&](const httplib::Request&, httplib::Response& res) {
                            res.set_content(meet(), "text/plain");
                        });
    prowlarr_srv.start();
    qbit_srv.start();
    // Both servers are already listening before the configuration points at them.
    reconfigure([&](Config& c) {
        c.prowlarrUrl = prowlarr_srv.url();
        c.qbitUrl = qbit_srv.url();
    });
    auto r = invoke("test_connections");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["prowlarrDetail"], "Prowlarr together");
    EXPECT_EQ((*r)["qbitDetail"], "qBittorrent together");
}

TEST_F(Commands, TestConnectionsNeverFails) {
    int closed_port;
    {
        FakeQbit gone;
        closed_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    std::string down = "http://127.0.0.1:" + std::to_string(closed_port);

    struct Case {
        std::string name;
        std::function<void(Config&)> setup;
        FakeDownloads::Answer status;
        bool prowlarr_ok;
        std::string prowlarr_detail;  // a prefix
        bool qbit_ok;
        std::string qbit_detail;  // a prefix
    };
    // Each case sets the Prowlarr status answer and a config change, then gives the expected ok
    // flags and the expected start of each detail.
    std::vector<Case> cases = {
        {"both up",
         [](Config&) {},
         {200, R"({"version":"1.24.3"})", "application/json"},
         true,
         "Prowlarr 1.24.3",
         true,
         "qBittorrent v4.5.2"},
        {"no version",
         [](Config&) {},
         {200, R"({"version":7})", "application/json"},
         true,
         "Prowlarr ?",
         true,
         "qBittorrent v4.5.2"},
        {"prowlarr error",
         [](Config&) {},
         {500, "database is locked"},
         false,
         "Prowlarr rejected the request (500): database is locked",
         true,
         "qBittorrent"},
        {"prowlarr down",
         [&](Config& c) { c.prowlarrUrl = down; },
         {},
         false,
         "network error: ",
         true,
         "qBittorrent"},
        {"qbit down",
         [&](Config& c) { c.qbitUrl = down; },
         {200, R"({"version":"1"})"},
         true,
         "Prowlarr 1",
         false,
         "network error: "},
        {"no key, qbit stopped",
         [&](Config& c) {
             c.prowlarrApiKey.clear();
             c.qbitUrl = down;
         },
         {},
         false,
         "Prowlarr is not configured yet — open Settings",
         false,
         "network error: "},
        {"qbit refuses",
         [](Config& c) { c.qbitPassword = "nope"; },
         {200, R"({"version":"1"})"},
         true,
         "Prowlarr 1",
         false,
         "qBittorrent login failed — check the username and password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgetting the session and clearing cookies makes each case log in to qBittorrent afresh
        // instead of reusing an earlier login, which "qbit refuses" depends on.
        qbit_session(*app)->forget();
        app->client.clear_cookies();
        // The config is rebuilt from defaults in each case, so one case's change, such as the
        // closed port, does not carry over to the next.
        Config cfg;
        cfg.qbitUrl = qbit.url();
        cfg.qbitUsername = "admin";
        cfg.qbitPassword = "secret";
        cfg.prowlarrUrl = prowlarr.url();
        cfg.prowlarrApiKey = "k";
        c.setup(cfg);
        ASSERT_TRUE(app->set_config(cfg));
        prowlarr.on("/api/v1/system/status", c.status);
        auto r = invoke("test_connections");
        ASSERT_TRUE(r) << r.error().message();
        std::vector<std::string> keys;
        for (const auto& [k, v] : r->items()) keys.push_back(k);
        // Checks both the keys and their order in the answer.
        EXPECT_EQ(keys, (std::vector<std::string>{"prowlarrOk", "prowlarrDetail", "qbitOk",
                                                  "qbitDetail"}));
        EXPECT_EQ((*r)["prowlarrOk"], c.prowlarr_ok);
        EXPECT_EQ((*r)["qbitOk"], c.qbit_ok);
        auto pd = (*r)["prowlarrDetail"].get<std::string>(),
             qd = (*r)["qbitDetail"].get<std::string>();
        EXPECT_TRUE(pd.starts_with(c.prowlarr_detail)) << pd;
        EXPECT_TRUE(qd.starts_with(c.qbit_detail)) << qd;
        // A successful detail must match in full; a failure is checked by prefix only, since the
        // error text that follows can vary.
        if (c.prowlarr_ok) {
            EXPECT_EQ(pd, c.prowlarr_detail);
        }
        // Where only "qBittorrent" is expected, the detail is checked by prefix alone, since the
        // version that follows it is not fixed by the case.
        if (c.qbit_ok && c.qbit_detail != "qBittorrent") {
            EXPECT_EQ(qd, c.qbit_detail);
        }
    }
}

}  // namespace
