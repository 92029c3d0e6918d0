// The desktop's page server: the app's routes on loopback behind a token made for this start
// only, the same transport `veltrin serve` gives a browser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <regex>

#include "platform/headless/event_hub.h"
#include "platform/headless/serve_token.h"
#include "platform/windows/page_server.h"
#include "support/app_fixture.h"

using namespace veltrin;
using namespace veltrin::platform;

namespace {

// Services holding only the event hub. The same hub is then given to both the app fixture and
// PageServer::start, so they share one object.
Services with_hub(std::shared_ptr<EventHub> hub) {
    Services s;
    s.events = std::move(hub);
    return s;
}

// Members initialise in declaration order: hub must stay above fx, because fx's initializer reads
// hub.
struct Started {
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    test::AppFixture fx{test::all_modules(), with_hub(hub)};
    std::unique_ptr<win::PageServer> server;
    std::string token;

    // Each failing step returns early and leaves server null or token empty. The tests assert on
    // those, so a failed start is reported rather than thrown from here.
    Started() {
        if (!fx.app) return;
        auto s = win::PageServer::start(*fx.app, fx.commands, hub);
        if (!s) return;
        server = std::move(*s);
        std::smatch m;
        std::string url = server->url();
        // The token is taken only when the URL is loopback, names the server's own port and ends
        // in 64 lowercase hex characters after "#token=". Otherwise token stays empty.
        if (std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")) &&
            std::stoi(m[1]) == server->port())
            token = m[2];
    }
    // Finite timeouts make a stuck server fail the test instead of hanging it.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        return c;
    }
};

}  // namespace

TEST(PageServer, AnswersCommandsWithItsOwnTokenOnly) {
    Started s;
    ASSERT_TRUE(s.fx.app) << s.fx.error;
    ASSERT_TRUE(s.server);
    ASSERT_FALSE(s.token.empty()) << s.server->url();
    auto c = s.client();
    auto r = c.Post("/api/invoke/get_activity", {{"Authorization", "Bearer " + s.token}}, "{}",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json::array());

    // A token of the right shape but the wrong value must still get 401, so the check compares the
    // value, not just its form.
    r = c.Post("/api/invoke/get_activity", {{"Authorization", "Bearer " + std::string(64, 'a')}},
               "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);

    // Nothing is kept in the data folder, and the next start has another token.
    EXPECT_FALSE(std::filesystem::exists(serve_token_path(s.fx.dir.path())));
    // A second, independent fixture and server; its fresh token must differ from the first.
    Started again;
    ASSERT_FALSE(again.token.empty());
    EXPECT_NE(again.token, s.token);

    // Gone with the server: the port answers no more.
    const int port = s.server->port();
    s.server.reset();
    httplib::Client c2("127.0.0.1", port);
    c2.set_connection_timeout(2);
    auto after = c2.Get("/");
    // Either no answer at all or any status but 200 counts as the server being gone.
    EXPECT_FALSE(after && after->status == 200);
}

TEST(PageServer, RandomHexHasTheAskedLengthAndVaries) {
    // The argument counts bytes, each written as two hex digits: 16 gives 32 characters.
    auto a = win::random_hex(16), b = win::random_hex(16);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(*a, *b);
}
