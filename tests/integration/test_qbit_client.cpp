// The qBittorrent client against a loopback fake for what the real one cannot show on demand:
// expiring sessions, refused logins, "Fails." answers, the newer Web API, broken answers.
#include <gtest/gtest.h>

#include <atomic>

#include "core/downloads/qbit.h"
#include "fakes/fake_qbit.h"
#include "support/app_fixture.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

const std::string kAuthText = "qBittorrent login failed — check the username and password";

// Reduces recorded requests to their paths in arrival order, so a test can assert the exact
// sequence of calls: for example a call, a login, then the same call again.
std::vector<std::string> paths(const std::vector<FakeQbitRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.path);
    return out;
}

// Requests the fake answered with success (a refused cookie does not count).
int answered(const std::vector<FakeQbitRequest>& reqs) {
    // Counts only status-200 requests, with each bool adding 0 or 1. The fake also records
    // requests it refused for a stale cookie, so a plain count of webapiVersion requests would
    // overstate how often the version was really learnt.
    int n = 0;
    for (const auto& r : reqs) n += r.status == 200;
    return n;
}

// Every client() built here shares one HttpClient, one QbitSession and one clock. State such as
// the login cookie, the memory of a refused login and the learnt web API version therefore carries
// over between QbitClient values, as it does between commands.
class QbitClientTest : public ::testing::Test {
  protected:
    std::unique_ptr<FakeQbit> fake = std::make_unique<FakeQbit>();
    HttpClient http;
    // A fake clock in seconds, starting at 1'000'000. It is held by shared_ptr so the lambda given
    // to each client reads the value the test has moved it to since, such as +2 per poll or +60.
    std::shared_ptr<std::atomic<std::int64_t>> clock =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000);

    // This session is shared by every client; tests call forget() on it to make the next client
    // start over.
    std::shared_ptr<QbitSession> session = std::make_shared<QbitSession>();

    // Replaces the fake with one built from the given options. The old server is destroyed, and
    // later client() calls default to the new one's url.
    void use(FakeQbit::Options opts) { fake = std::make_unique<FakeQbit>(std::move(opts)); }

    // Builds a fresh client on each call, always with user "admin"; an empty url means the current
    // fake's url. The clock is captured by shared_ptr, not by value, so clock changes made later
    // still apply.
    QbitClient client(std::string password = "secret", std::string url = {}) {
        Config c;
        c.qbitUrl = url.empty() ? fake->url() : url;
        c.qbitUsername = "admin";
        c.qbitPassword = std::move(password);
        auto t = clock;
        return QbitClient(c, http, session, [t] { return t->load(); });
    }
};

// The base is given as the fake's url plus "//", yet every Referer equals the bare url. The first
// version request goes out with no session, so it is followed by one login and one repeat of the
// same request.
TEST_F(QbitClientTest, RefererOnEveryRequestAndBaseWithoutTrailingSlash) {
    auto qb = client("secret", fake->url() + "//");
    ASSERT_TRUE(qb.version());
    auto reqs = fake->requests();
    EXPECT_EQ(paths(reqs), (std::vector<std::string>{"/api/v2/app/version", "/api/v2/auth/login",
                                                     "/api/v2/app/version"}));
    for (const auto& r : reqs) EXPECT_EQ(r.referer, fake->url()) << r.path;
    // The login form: username then password.
    EXPECT_EQ(reqs[1].form, (std::vector<std::pair<std::string, std::string>>{
                                {"username", "admin"}, {"password", "secret"}}));
}

// After a working login, the fake refuses one request with 403. The client then logs in once and
// repeats the list call once, which gives the three paths checked below.
TEST_F(QbitClientTest, RefusedCookieLeadsToOneLoginAndOneRepeat) {
    auto qb = client();
    ASSERT_TRUE(qb.version());
    fake->clear_requests();
    fake->expire_sessions(1, 403);
    auto list = qb.list_torrents(std::nullopt);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(paths(fake->requests()),
              (std::vector<std::string>{"/api/v2/torrents/info", "/api/v2/auth/login",
                                        "/api/v2/torrents/info"}));

    // Refused again right after a fresh login: the authentication error, no third try.
    fake->clear_requests();
    // This time the fake refuses both the list call and its repeat after the fresh login. Three
    // requests in all (info, login, info) show the client stops instead of logging in again.
    fake->expire_sessions(2, 401);
    list = qb.list_torrents(std::nullopt);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), kAuthText);
    EXPECT_EQ(fake->requests().size(), 3u);
}

// Each case must log in exactly once, whether the login succeeds or not. Any failure, whether a
// 200 "Fails." or a 401, gives the same kAuthText.
TEST_F(QbitClientTest, LoginAnswers) {
    struct Case {
        FakeQbit::LoginMode mode;
        std::string password;
        bool ok;
    };
    for (const auto& c : {Case{FakeQbit::LoginMode::Normal, "secret", true},
                          Case{FakeQbit::LoginMode::Normal, "wrong", false},  // 200 "Fails."
                          Case{FakeQbit::LoginMode::Fails200, "secret", false},
                          Case{FakeQbit::LoginMode::Status401, "secret", false}}) {
        // Labels a failure with the mode's integer value, since the loop has no other case name.
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Resetting both session and cookies is what lets the 401 case log in again. The Fails200
        // case just before it was refused with the same "secret" at the same clock time, which
        // would otherwise have been held back.
        session->forget();
        http.clear_cookies();
        fake->set_login_mode(c.mode);
        int before = fake->login_attempts();
        auto r = client(c.password).list_torrents(std::nullopt);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), kAuthText);
        }
        EXPECT_EQ(fake->login_attempts() - before, 1);
    }
}

// Five polls two seconds apart, from clock 1,000,000 to 1,000,008, all fail with kAuthText. Only
// the first reaches the fake; the rest are answered from the remembered refusal.
TEST_F(QbitClientTest, RefusedLoginIsNotRepeatedForSixtySecondsUnlessCredentialsChange) {
    fake->set_login_mode(FakeQbit::LoginMode::Status401);
    for (int i = 0; i < 5; ++i) {
        auto r = client("wrong").list_torrents(std::nullopt);  // a poll every two seconds
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kAuthText);
        *clock += 2;
    }
    EXPECT_EQ(fake->login_attempts(), 1);

    *clock = 1'000'000 + 59;
    // At +59 the window is still open, so the same credentials are refused with no new attempt.
    EXPECT_FALSE(client("wrong").version());
    EXPECT_EQ(fake->login_attempts(), 1);

    // Other credentials are tried at once, and so are the same ones after 60 s.
    fake->set_login_mode(FakeQbit::LoginMode::Normal);
    // A different password skips the wait. The fake is in Normal mode again, but "other-wrong"
    // still fails, now as a 200 "Fails.", and that makes attempt 2.
    EXPECT_FALSE(client("other-wrong").version());
    EXPECT_EQ(fake->login_attempts(), 2);
    *clock = 1'000'000 + 60;
    // At exactly +60 the remembered "wrong" refusal has run out, so it is tried again (attempt 3).
    // "secret" then differs from it and is tried at once (attempt 4), which succeeds.
    EXPECT_FALSE(client("wrong").version());
    EXPECT_EQ(fake->login_attempts(), 3);
    EXPECT_TRUE(client("secret").version());
    EXPECT_EQ(fake->login_attempts(), 4);

    // The same credentials on another qBittorrent are a different login.
    FakeQbit other;
    // "wrong" was just refused at +60 on the first fake, yet it is tried at once here. The memory
    // is kept per server url as well as per credentials.
    other.set_login_mode(FakeQbit::LoginMode::Fails200);
    EXPECT_FALSE(client("wrong", other.url()).version());
    EXPECT_EQ(other.login_attempts(), 1);
}

// The answer has keys in any order and an unknown "future_key". The second torrent lacks every
// optional field, and missing optional fields come out as zero or empty, as its category "" shows.
TEST_F(QbitClientTest, ListTorrentsQueryAndDecoding) {
    auto qb = client();
    fake->set_torrents_answer(
        200, R"([{"hash":"h2","name":"B","state":"pausedDL","save_path":"/d","added_on":20,
        "size":5,"progress":0.5,"ratio":1.25,"category":"veltrin","num_seeds":3,"future_key":[1]},
        {"hash":"h1","name":"A","state":"uploading","save_path":"/d","added_on":10}])");
    auto list = qb.list_torrents(std::nullopt);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    // The fields the answer leaves out (the three after progress, the one before ratio and the
    // last) are expected as 0 or "".
    QbitTorrent first{"h2", "B", 5, 0.5, 0, 0, 0, "pausedDL", "veltrin", "/d", 20, 3, 0, 1.25, ""};
    // Results keep the order qBittorrent answered in, h2 before h1. The client asks for
    // sort=added_on and reverse=true instead of sorting them itself.
    EXPECT_EQ((*list)[0], first);
    EXPECT_EQ((*list)[1].category, "");
    EXPECT_EQ(fake->requests_to("/api/v2/torrents/info").back().query,
              (std::vector<std::pair<std::string, std::string>>{{"sort", "added_on"},
                                                                {"reverse", "true"}}));

    // A category filter adds a third query pair after the two sort pairs.
    ASSERT_TRUE(qb.list_torrents(std::string("veltrin")));
    EXPECT_EQ(fake->requests_to("/api/v2/torrents/info").back().query,
              (std::vector<std::pair<std::string, std::string>>{
                  {"sort", "added_on"}, {"reverse", "true"}, {"category", "veltrin"}}));

    struct Bad {
        int status;
        std::string body;
        std::string message;
    };
    // A 400-character body, so the 300-character cut in the status-error message can be seen.
    std::string long_body(400, 'x');
    for (
        const auto& c : {
            // Missing required keys, a wrong value type and a non-JSON body are all reported as
            // decoding errors that name the field or the cause. A 500 echoes at most 300
            // characters of the body. Every case reports service Qbit.
            Bad{200, R"([{"name":"A","state":"s","save_path":"/d","added_on":1}])",
                "network error: error decoding response body: missing field `hash`"},
            Bad{200, R"([{"hash":"h","name":"A","state":"s","save_path":"/d"}])",
                "network error: error decoding response body: missing field `added_on`"},
            Bad{200,
                R"([{"hash":"h","name":"A","state":"s","save_path":"/d","added_on":1,"size":"big"}])",
                "network error: error decoding response body: invalid type for `size`: string "
                "\"big\""},
            Bad{200, "<html>",
                "network error: error decoding response body: the answer is not JSON"},
            Bad{500, long_body, "qBittorrent rejected the request (500): " + std::string(300, 'x')},
        }) {
        SCOPED_TRACE(c.body);
        fake->set_torrents_answer(c.status, c.body);
        auto r = qb.list_torrents(std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().service, AppError::Service::Qbit);
    }
}

// The fake's default transfer answer is {1000, 20, 5000, 60}. The two speeds are required and the
// other two default to 0, so an answer missing up_info_speed fails. main_data returns the raw JSON
// and asks with rid=0.
TEST_F(QbitClientTest, TransferInfoAndMainData) {
    auto qb = client();
    auto t = qb.transfer_info();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, (TransferInfo{1000, 20, 5000, 60}));
    fake->set_transfer_answer(200, R"({"dl_info_speed":1,"up_info_speed":2})");
    EXPECT_EQ(*qb.transfer_info(), (TransferInfo{1, 2, 0, 0}));
    fake->set_transfer_answer(200, R"({"dl_info_speed":1})");
    EXPECT_FALSE(qb.transfer_info());

    auto md = qb.main_data();
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_EQ((*md)["server_state"]["free_space_on_disk"], 123456789);
    EXPECT_EQ(fake->requests_to("/api/v2/sync/maindata").back().query,
              (std::vector<std::pair<std::string, std::string>>{{"rid", "0"}}));
}

// A web API of 2.8.3 gets the pause and resume paths; 2.11.2 gets stop and start. Both delete
// through the same path, with deleteFiles "false" or "true".
TEST_F(QbitClientTest, ActionsFollowTheWebApiGeneration) {
    struct Case {
        std::string webapi;
        std::string stop_path, start_path;
    };
    for (const auto& c : {Case{"2.8.3", "/api/v2/torrents/pause", "/api/v2/torrents/resume"},
                          Case{"2.11.2", "/api/v2/torrents/stop", "/api/v2/torrents/start"}}) {
        SCOPED_TRACE(c.webapi);
        // The session is forgotten, so each case learns the new fake's web API version instead of
        // keeping the last case's version.
        session->forget();
        FakeQbit::Options opts;
        opts.webapi_version = c.webapi;
        use(opts);
        // Fresh client values for every action, as the commands build them.
        ASSERT_TRUE(client().torrent_action(TorrentAction::Stop, "ABC123"));
        ASSERT_TRUE(client().torrent_action(TorrentAction::Start, "ABC123"));
        ASSERT_TRUE(client().torrent_action(TorrentAction::Delete, "ABC123"));
        ASSERT_TRUE(client().torrent_action(TorrentAction::DeleteWithFiles, "ABC123"));

        // Collects only answered, non-login POSTs, so that refused tries and logins do not enter
        // the expected list.
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> posts;
        for (const auto& r : fake->requests())
            if (r.method == "POST" && r.path != "/api/v2/auth/login" && r.status == 200)
                posts.emplace_back(r.path, r.form);
        using Form = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(posts,
                  (std::vector<std::pair<std::string, Form>>{
                      {c.stop_path, {{"hashes", "ABC123"}}},
                      {c.start_path, {{"hashes", "ABC123"}}},
                      {"/api/v2/torrents/delete", {{"hashes", "ABC123"}, {"deleteFiles", "false"}}},
                      {"/api/v2/torrents/delete", {{"hashes", "ABC123"}, {"deleteFiles", "true"}}},
                  }));
        // The four separate clients share the session, and only one webapiVersion query is
        // answered. The version learnt once serves all four actions.
        EXPECT_EQ(answered(fake->requests_to("/api/v2/app/webapiVersion")), 1);
    }

    // Unknown names send nothing.
    fake->clear_requests();
    // Only the exact names are accepted. The old "pause", the capitalised "Stop" and "" all fail
    // with the name echoed in the message, and parsing sends no request.
    for (std::string action : {"pause", "resume", "Stop", ""}) {
        auto r = torrent_action_from(action);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unknown action " + action);
    }
    EXPECT_TRUE(fake->requests().empty());
}

// The web API version is remembered until the next login. After a refused cookie forces a fresh
// login, it is asked once more, which makes two answered queries.
TEST_F(QbitClientTest, WebApiVersionIsAskedAgainAfterALogin) {
    auto qb = client();
    ASSERT_TRUE(qb.torrent_action(TorrentAction::Stop, "h"));
    ASSERT_TRUE(qb.torrent_action(TorrentAction::Stop, "h"));
    EXPECT_EQ(answered(fake->requests_to("/api/v2/app/webapiVersion")), 1);
    // qBittorrent restarted (an upgrade, say): the cookie is refused and the login is fresh.
    fake->expire_sessions(1);
    ASSERT_TRUE(qb.torrent_action(TorrentAction::Stop, "h"));
    ASSERT_TRUE(qb.torrent_action(TorrentAction::Start, "h"));
    EXPECT_EQ(answered(fake->requests_to("/api/v2/app/webapiVersion")), 2);
}

// add_torrent never logs in by itself, so the test logs in first. The torrent bytes hold a NUL,
// built with an explicit length of 10, so the file part must survive as binary.
TEST_F(QbitClientTest, AddTorrentPartsAndAnswers) {
    auto qb = client();
    ASSERT_TRUE(qb.version());  // logged in
    AddTorrent add;
    add.torrent_file = std::string("d4:infod\0e", 10);
    add.file_name = "A.torrent";
    add.save_path = "/media/tv";
    add.category = "veltrin";
    add.paused = true;
    add.ratio_limit = 0.0;
    ASSERT_TRUE(qb.add_torrent(add));
    auto parts = fake->requests_to("/api/v2/torrents/add").back().parts;
    // Seven parts: the file part first, then six text fields. The paused flag is sent under both
    // "paused" and "stopped", and a ratio limit of 0.0 is sent as "0" along with seedingTimeLimit
    // "0".
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0].name, "torrents");
    EXPECT_EQ(parts[0].value, std::string("d4:infod\0e", 10));
    EXPECT_EQ(parts[0].filename, "A.torrent");
    EXPECT_EQ(parts[0].content_type, "application/x-bittorrent");
    std::vector<std::pair<std::string, std::string>> rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest.emplace_back(parts[i].name, parts[i].value);
    EXPECT_EQ(rest, (std::vector<std::pair<std::string, std::string>>{{"savepath", "/media/tv"},
                                                                      {"category", "veltrin"},
                                                                      {"paused", "true"},
                                                                      {"stopped", "true"},
                                                                      {"ratioLimit", "0"},
                                                                      {"seedingTimeLimit", "0"}}));

    struct Case {
        int status;
        std::string body;
        std::string message;  // empty: success
    };
    // 200 "Ok." succeeds and 200 "Fails." means duplicate or invalid. Other statuses echo the
    // body, except 401 and 403, which become kAuthText. Unlike list_torrents, an add is sent once
    // and never followed by a login and a repeat.
    for (const auto& c :
         {Case{200, "Ok.", ""},
          Case{200, "Fails.", "qBittorrent rejected the torrent (duplicate or invalid)"},
          Case{415, "Torrent file is not valid.",
               "qBittorrent rejected the request (415): Torrent file is not valid."},
          Case{403, "Forbidden", kAuthText}, Case{401, "Unauthorized", kAuthText}}) {
        SCOPED_TRACE(c.body);
        fake->set_add_answer(c.status, c.body);
        int logins = fake->login_attempts();
        auto adds = fake->requests_to("/api/v2/torrents/add").size();
        AddTorrent magnet;
        magnet.magnet = "magnet:?xt=urn:btih:abc";
        auto r = qb.add_torrent(magnet);
        EXPECT_EQ(r.has_value(), c.message.empty());
        if (!r) {
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(r.error().service, AppError::Service::Qbit);
        }
        // Sent once, never with a login.
        EXPECT_EQ(fake->requests_to("/api/v2/torrents/add").size(), adds + 1);
        EXPECT_EQ(fake->login_attempts(), logins);
    }
}

// A fake is started and destroyed at once to get a port that most likely has no listener. A
// refused connection must come back as an Http error for service Qbit whose message starts with
// "network error: ".
TEST_F(QbitClientTest, UnreachableIsTheNetworkError) {
    int port;
    {
        FakeQbit gone;
        // Takes the port from the text after the url's last ':'.
        port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    auto r =
        client("secret", "http://127.0.0.1:" + std::to_string(port)).list_torrents(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("network error: ")) << r.error().message();
    EXPECT_EQ(r.error().kind, AppError::Kind::Http);
    EXPECT_EQ(r.error().service, AppError::Service::Qbit);
}

}  // namespace
