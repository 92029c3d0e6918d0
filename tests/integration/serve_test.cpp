// `veltrin serve` as a user runs it: the real program on a free loopback port, reached over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "integration/shell_support.h"

using namespace veltrin::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        child_.emplace(std::vector<std::string>{VELTRIN_BINARY, "serve", "--port", "0"},
                       std::map<std::string, std::string>{
                           {"VELTRIN_DATA_DIR", (dir_.path() / "data").string()},
                           {"VELTRIN_TEST_HOOKS", "1"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                       dir_.path() / "out", dir_.path() / "err");
        std::smatch m;
        std::string first;
        ASSERT_TRUE(wait_until(
            [&] {
                auto out = read_text(dir_.path() / "out");
                auto nl = out.find('\n');
                if (nl == std::string::npos) return false;
                first = out.substr(0, nl);
                return true;
            },
            20s))
            << read_text(dir_.path() / "err");
        static const std::regex shape(R"(^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32,})$)");
        ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        c.set_connection_timeout(5, 0);
        return c;
    }

    std::string own_host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string bearer() const { return "Bearer " + token_; }

    TempDir dir_;
    std::optional<Child> child_;
    int port_ = 0;
    std::string token_;
};

TEST_F(ServeTest, AnswersACommandWithTheToken) {
    auto c = client();
    auto r =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    auto cfg = json::parse(r->body);
    EXPECT_EQ(cfg["qbitCategory"], "veltrin");
    EXPECT_EQ(cfg["closeToTray"], true);

    // The page served from localhost sends its own origin: allowed.
    std::string local = "localhost:" + std::to_string(port_);
    r = c.Post("/api/invoke/app_info",
               {{"Authorization", bearer()}, {"Host", local}, {"Origin", "http://" + local}}, "{}",
               "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["mode"], "serve");
}

TEST_F(ServeTest, RefusesCallsWithoutTheTokenOrFromElsewhere) {
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    std::string host = own_host();
    std::vector<Case> cases = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer " + std::string(token_.size(), '0')}}, 401},
        {"token prefix", {{"Authorization", "Bearer " + token_.substr(0, 16)}}, 401},
        {"token as basic auth", {{"Authorization", "Basic " + token_}}, 401},
        {"foreign Host",
         {{"Authorization", bearer()}, {"Host", "evil.example:" + std::to_string(port_)}},
         403},
        {"Host on another port", {{"Authorization", bearer()}, {"Host", "127.0.0.1:1"}}, 403},
        {"foreign Origin", {{"Authorization", bearer()}, {"Origin", "http://evil.example"}}, 403},
        {"Origin of another port",
         {{"Authorization", bearer()}, {"Origin", "http://127.0.0.1:1"}},
         403},
        {"opaque Origin", {{"Authorization", bearer()}, {"Origin", "null"}}, 403},
    };
    auto c = client();
    for (const auto& tc : cases) {
        auto r = c.Post("/api/invoke/get_config", tc.headers, "{}", "application/json");
        ASSERT_TRUE(r) << tc.what;
        EXPECT_EQ(r->status, tc.status) << tc.what;
        auto body = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << tc.what;
        EXPECT_TRUE(body["error"].is_string()) << tc.what;
        EXPECT_EQ(r->body.find("prowlarrUrl"), std::string::npos) << tc.what;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << tc.what;
    }
}

TEST_F(ServeTest, CommandFailuresAnswerTheirText) {
    struct Case {
        std::string command, body, error;
    };
    std::vector<Case> cases = {
        {"no_such_command", "{}", "unknown command `no_such_command`"},
        {"set_autostart", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `set_autostart`"},
        {"set_autostart", R"({"enabled":true})", "autostart: not available in serve mode"},
        {"get_config", "{not json", ""},
        {"get_config", std::string(100000, '[') + std::string(100000, ']'),
         "invalid args for command `get_config`: nesting deeper than 128 levels"},
        {"set_autostart",
         R"({"enabled":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "invalid args for command `set_autostart`: nesting deeper than 128 levels"},
    };
    auto c = client();
    for (const auto& tc : cases) {
        auto r = c.Post("/api/invoke/" + tc.command, {{"Authorization", bearer()}}, tc.body,
                        "application/json");
        ASSERT_TRUE(r) << tc.command;
        EXPECT_EQ(r->status, 400) << tc.command << " " << tc.body;
        auto text = json::parse(r->body)["error"].get<std::string>();
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(text.starts_with(tc.error)) << text;
    }
    auto r = c.Post("/api/invoke/get_autostart", {{"Authorization", bearer()}}, "{}",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "false");
}

TEST_F(ServeTest, ServesTheFrontEndWithoutToken) {
    auto c = client();
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_TRUE(index->get_header_value("Content-Type").starts_with("text/html"));
    EXPECT_NE(index->body.find("<html"), std::string::npos);

    auto route = c.Get("/shows/42");  // a page route: index.html again
    ASSERT_TRUE(route);
    EXPECT_EQ(route->status, 200);
    EXPECT_EQ(route->body, index->body);

    auto api = c.Get("/api/nothing");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 404);

    auto foreign = c.Get("/", {{"Host", "evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}

TEST_F(ServeTest, StreamsEventsToTokenHolders) {
    auto c = client();
    auto refused = c.Get("/api/events?token=" + std::string(token_.size(), 'f'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // Two events; the stream is read until the second frame is complete.
    std::string received;
    std::atomic<bool> connected{false};
    auto frames_in = [&] {
        std::size_t n = 0;
        for (auto at = received.find("data: "); at != std::string::npos;
             at = received.find("data: ", at + 1))
            if (received.find("\n\n", at) != std::string::npos) ++n;
        return n;
    };
    std::thread reader([&] {
        auto sc = client();
        sc.Get(("/api/events?token=" + token_).c_str(), [&](const char* data, size_t len) {
            received.append(data, len);
            connected = true;
            return frames_in() < 2;
        });
    });
    ASSERT_TRUE(wait_until([&] { return connected.load(); }, 10s));
    for (const char* body :
         {R"({"name":"agent-step","payload":{"runId":3,"kind":"tool","payload":{"q":"a\nb"}}})",
          R"({"name":"odd \"name\"\nnext"})"}) {
        auto r = c.Post("/api/invoke/test_emit", {{"Authorization", bearer()}}, body,
                        "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    reader.join();

    // Every frame is an unnamed message whose one data line is {"name", "payload"}.
    EXPECT_EQ(received.find("event:"), std::string::npos) << received;
    std::vector<json> frames;
    for (auto at = received.find("data: "); at != std::string::npos;
         at = received.find("data: ", at + 1)) {
        auto end = received.find('\n', at);
        ASSERT_EQ(received.compare(end, 2, "\n\n"), 0) << received;
        frames.push_back(json::parse(received.substr(at + 6, end - at - 6)));
    }
    ASSERT_EQ(frames.size(), 2u) << received;
    EXPECT_EQ(frames[0]["name"], "agent-step");
    EXPECT_EQ(frames[0]["payload"]["runId"], 3);
    EXPECT_EQ(frames[0]["payload"]["payload"]["q"], "a\nb");
    EXPECT_EQ(frames[1]["name"], "odd \"name\" next");
    EXPECT_TRUE(frames[1]["payload"].is_null()) << frames[1];
}

TEST_F(ServeTest, LongCallsAndFullEventStreamsNeverStarveShortCalls) {
    // Threads of this test end when the server goes; the server goes first whatever happens.
    struct Background {
        std::vector<std::thread> threads;
        std::function<void()> stop_server;
        ~Background() {
            stop_server();
            for (auto& t : threads) t.join();
        }
    } bg{{}, [this] { child_->stop(); }};

    constexpr int kStreams = 16, kLongCalls = 20;
    std::atomic<int> streams_open{0};
    for (int i = 0; i < kStreams; ++i)
        bg.threads.emplace_back([&] {
            auto sc = client();
            sc.set_read_timeout(120, 0);
            bool counted = false;
            sc.Get(("/api/events?token=" + token_).c_str(), [&](const char*, size_t) {
                if (!counted) ++streams_open;
                counted = true;
                return true;
            });
        });
    ASSERT_TRUE(wait_until([&] { return streams_open.load() == kStreams; }, 30s));

    for (int i = 0; i < kLongCalls; ++i)
        bg.threads.emplace_back([&] {
            auto lc = client();
            lc.set_read_timeout(120, 0);
            // A connection the loaded machine did not accept in time is tried again; a call that
            // reached the server is never sent twice.
            for (int attempt = 0; attempt < 5; ++attempt) {
                auto r = lc.Post("/api/invoke/test_sleep", {{"Authorization", bearer()}},
                                 R"({"ms":60000})", "application/json");
                if (r || r.error() != httplib::Error::Connection) break;
            }
        });
    auto sleeping = [&] {
        auto err = read_text(dir_.path() / "err");
        int n = 0;
        for (auto at = err.find("test-sleep: 60000 ms"); at != std::string::npos;
             at = err.find("test-sleep: 60000 ms", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return sleeping() == kLongCalls; }, 30s)) << sleeping();

    // The client's 10-second read limit is the hang guard: the long calls run for a minute.
    auto c = client();
    auto r =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["qbitCategory"], "veltrin");

    child_->signal(SIGTERM);
    auto code = child_->wait_exit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(ServeTest, EndsCleanlyOnSigterm) {
    child_->signal(SIGTERM);
    auto code = child_->wait_exit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

}  // namespace
