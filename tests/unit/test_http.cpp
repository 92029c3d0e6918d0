// HttpClient against a real loopback server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/net/http.h"

using namespace veltrin;
using namespace std::chrono_literals;

namespace {

class Server : public ::testing::Test {
  protected:
    // Routes registered in SetUp capture `this`, so the server must not outlive the fixture;
    // TearDown stops it first.
    httplib::Server srv;
    std::thread th;
    // Chosen by bind_to_any_port in SetUp; it stays 0 until then.
    int port = 0;
    std::string base;
    // Filled by the /error-page release callback, keyed by the request's tag parameter, and read
    // by the test after it waits on gather_cv.
    std::map<std::string, std::size_t> error_page_sent;  // under gather_mu
    // One mutex and one condition variable serve both the /gather counter and error_page_sent.
    std::mutex gather_mu;
    std::condition_variable gather_cv;
    // Counts /gather requests that have entered the handler. It is never reset, so within one test
    // every /gather request adds to the same total.
    int gathered = 0;

    void SetUp() override {
        // Echoes User-Agent, the raw target (path plus the query exactly as encoded) and X-Test,
        // so a test can check the client's encoding byte for byte.
        srv.Get("/echo", [](const httplib::Request& r, httplib::Response& res) {
            std::string out = "ua=" + r.get_header_value("User-Agent") + ";target=" + r.target +
                              ";x=" + r.get_header_value("X-Test");
            res.set_content(out, "text/plain");
        });
        // Returns the Content-Type header and the raw body joined by "|", which shows the encoding
        // the client chose.
        srv.Post("/form", [](const httplib::Request& r, httplib::Response& res) {
            res.set_content(r.get_header_value("Content-Type") + "|" + r.body, "text/plain");
        });
        // Each parsed multipart part is written as name=content(filename,content_type); so a part
        // without a filename or type shows as "(,".
        srv.Post("/multipart", [](const httplib::Request& r, httplib::Response& res) {
            std::string out;
            for (const auto& [name, f] : r.files)
                out += name + "=" + f.content + "(" + f.filename + "," + f.content_type + ");";
            res.set_content(out, "text/plain");
        });
        srv.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            // Path=/ makes the cookie apply to every path on this origin, including /cookie.
            res.set_header("Set-Cookie", "SID=abc; Path=/");
            res.set_content("Ok.", "text/plain");
        });
        srv.Get("/cookie", [](const httplib::Request& r, httplib::Response& res) {
            res.set_content(r.get_header_value("Cookie"), "text/plain");
        });
        // The 302 carries no body, and Location is copied verbatim from the `to` parameter,
        // including non-HTTP addresses.
        srv.Get("/redirect", [](const httplib::Request& r, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", r.get_param_value("to"));
        });
        srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 2 << 20 gives a 2 MiB body, larger than the 1 MiB and 1024-byte max_body limits used
            // below.
            res.set_content(std::string(2 << 20, 'x'), "application/octet-stream");
        });
        srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Three seconds is longer than the 200 ms timeouts and the 2500 ms bound in the tests,
            // so a quick failure proves the transfer was aborted.
            std::this_thread::sleep_for(3s);
            res.set_content("late", "text/plain");
        });
        srv.Get("/peer", [](const httplib::Request& r, httplib::Response& res) {
            // The client's source port; two requests reporting the same port shared one
            // connection.
            res.set_content(std::to_string(r.remote_port), "text/plain");
        });
        srv.Get("/status/418", [](const httplib::Request&, httplib::Response& res) {
            res.status = 418;
            res.set_content("teapot", "text/plain");
        });
        // A page of `bytes` bytes ("e" repeated) with the status asked for, streamed; when the
        // answer is over, how much of it the server handed to the connection is kept under `tag`.
        srv.Get("/error-page", [this](const httplib::Request& r, httplib::Response& res) {
            // Both status and bytes must be present and numeric, because stoi and stoull throw
            // otherwise; every test passes them.
            res.status = std::stoi(r.get_param_value("status"));
            const std::size_t bytes = std::stoull(r.get_param_value("bytes"));
            // Shared because the provider and the release callback both run after the handler
            // returns and must see the same count.
            auto sent = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider(
                "application/octet-stream",  // sent as it is, never compressed
                [bytes, sent](size_t, httplib::DataSink& sink) {
                    // The provider is called once more after the last chunk; this branch ends the
                    // chunked body there.
                    if (*sent >= bytes) {
                        sink.done();
                        return true;
                    }
                    // Chunks of at most 64 KiB: bytes=1000 gives one 1000-byte chunk, while 50 MiB
                    // read in full would take 800 chunks.
                    std::string chunk(std::min<std::size_t>(64 << 10, bytes - *sent), 'e');
                    *sent += chunk.size();
                    // write fails once the client has closed the connection, which ends the
                    // provider early, so *sent holds only what was handed over.
                    return sink.write(chunk.data(), chunk.size());
                },
                [this, sent, tag = r.get_param_value("tag")](bool) {
                    std::lock_guard lk(gather_mu);
                    error_page_sent[tag] = *sent;
                    // Wakes the test that waits for the "last" entry at the end of the error-page
                    // test.
                    gather_cv.notify_all();
                });
        });
        // Answers "together" once `n` requests are inside at the same time, "alone" after 3 s.
        srv.Get("/gather", [this](const httplib::Request& r, httplib::Response& res) {
            const int n = std::stoi(r.get_param_value("n"));
            std::unique_lock lk(gather_mu);
            // Each arrival wakes the earlier handlers so they re-check the count.
            ++gathered;
            gather_cv.notify_all();
            // wait_for releases gather_mu while it waits, so other handlers can enter. It returns
            // true as soon as gathered reaches n, or false after 3 s. n handlers can only meet if
            // the server runs them on separate threads at once.
            bool all = gather_cv.wait_for(lk, 3s, [&] { return gathered >= n; });
            res.set_content(all ? "together" : "alone", "text/plain");
        });
        // Keeps a connection open across many requests, so the reuse test's 100 requests are not
        // pushed onto new connections by a low per-connection limit.
        srv.set_keep_alive_max_count(1000);
        // Binding before listening makes the port known before any test builds a URL.
        port = srv.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until stop, so it runs on th, and the loop below waits until
        // the server accepts connections.
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Origin prefix for every URL the Server tests send.
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // stop makes listen_after_bind return; without it, join would block forever.
        srv.stop();
        th.join();
    }
};

}  // namespace

// Checks that a space is sent as %20 and "&" as %26 inside a value, that repeated keys keep their
// order, and that the client adds its own User-Agent.
TEST_F(Server, UserAgentQueryWithRepeatedKeysAndHeaders) {
    HttpClient c;
    HttpRequest r;
    r.url = base + "/echo";
    // The query is a list of pairs, not a map, so duplicate keys such as indexerIds survive.
    r.query = {{"query", "a b&c"}, {"indexerIds", "1"}, {"indexerIds", "2"}};
    r.headers = {{"X-Test", "yes"}};
    auto res = c.send(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body,
              "ua=veltrin/0.2.0;target=/echo?query=a%20b%26c&indexerIds=1&indexerIds=2;x=yes");
}

TEST_F(Server, FormAndMultipartBodies) {
    HttpClient c;
    HttpRequest f;
    f.method = "POST";
    f.url = base + "/form";
    // Form bodies are sent urlencoded: "@" becomes %40 and the space %20, as the expected body
    // shows.
    f.form = {{"username", "admin"}, {"password", "p@ss word"}};
    auto res = c.send(f);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "application/x-www-form-urlencoded|username=admin&password=p%40ss%20word");

    HttpRequest m;
    m.method = "POST";
    m.url = base + "/multipart";
    // Each entry is name, content, filename and content type; the first leaves filename and type
    // empty.
    m.multipart = {
        {"category", "veltrin", {}, {}},
        {"torrents", std::string("d4:infod\0e", 10), "a.torrent", "application/x-bittorrent"}};
    res = c.send(m);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("category=veltrin(,"), std::string::npos) << res->body;
    // The explicit length keeps the embedded NUL byte in the searched text.
    EXPECT_NE(
        res->body.find(std::string("torrents=d4:infod\0e(a.torrent,application/x-bittorrent)", 52)),
        std::string::npos);
}

TEST_F(Server, CookiesAreSharedAcrossCopiesAndThreads) {
    HttpClient c;
    HttpRequest login;
    login.url = base + "/login";
    // origin_cookies opts the request into both storing Set-Cookie and sending stored cookies for
    // its origin.
    login.origin_cookies = true;
    ASSERT_TRUE(c.send(login));
    // The copy is made after the login, yet the thread using it sends SID=abc, so copies share one
    // cookie store.
    HttpClient copy = c;
    std::string seen;
    std::thread t([&] {
        HttpRequest r;
        r.url = base + "/cookie";
        r.origin_cookies = true;
        seen = copy.send(r)->body;
    });
    t.join();
    EXPECT_EQ(seen, "SID=abc");
    HttpClient other;  // a separate client has its own stores
    HttpRequest r;
    r.url = base + "/cookie";
    r.origin_cookies = true;
    EXPECT_EQ(other.send(r)->body, "");
    // After clear_cookies, the same client sends no Cookie header, so the server echoes an empty
    // string.
    c.clear_cookies();
    EXPECT_EQ(c.send(r)->body, "");
}

// A cookie goes back to the origin that set it (scheme, host and port) and nowhere else: not to
// another port or another name of the same host, and not with requests that take no cookies.
TEST_F(Server, CookiesStayWithTheirOrigin) {
    // A second server on another port of the same address, which counts as another origin.
    httplib::Server second;
    second.Get("/cookie", [](const httplib::Request& r, httplib::Response& res) {
        res.set_content(r.get_header_value("Cookie"), "text/plain");
    });
    second.Get("/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "OTHER=1; Path=/");
        res.set_content("Ok.", "text/plain");
    });
    const int second_port = second.bind_to_any_port("127.0.0.1");
    std::thread second_th([&] { second.listen_after_bind(); });
    while (!second.is_running()) std::this_thread::sleep_for(5ms);
    const std::string other_port = "http://127.0.0.1:" + std::to_string(second_port);

    HttpClient c;
    // Returns the body, or the failure text, so a mismatch prints why the request failed.
    auto get = [&](const std::string& url, bool cookies) {
        HttpRequest r;
        r.url = url;
        r.origin_cookies = cookies;
        auto res = c.send(r);
        return res ? res->body : "(failed: " + res.error().message() + ")";
    };
    ASSERT_EQ(get(base + "/login", true), "Ok.");
    // Set by a request that takes no cookies: not kept.
    ASSERT_EQ(get(other_port + "/login", false), "Ok.");

    // `seen` is the Cookie header the server got. The last case reaches the first server through
    // "localhost", a different host name for the same port, so no cookie goes there.
    struct Case {
        std::string url;
        bool cookies;
        std::string seen;
    } cases[] = {
        {base + "/cookie", true, "SID=abc"},
        {base + "/cookie", false, ""},
        {other_port + "/cookie", true, ""},
        {other_port + "/cookie", false, ""},
        {"http://localhost:" + std::to_string(port) + "/cookie", true, ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(get(tc.url, tc.cookies), tc.seen) << tc.url;

    // Stopped before the join, or the join would never return.
    second.stop();
    second_th.join();
}

// Requests in a row reuse their connection, from one thread and from threads running at once.
TEST_F(Server, ConnectionsAreKeptForLaterRequests) {
    HttpClient c;
    HttpRequest r;
    r.url = base + "/peer";
    auto first = c.send(r);
    auto second = c.send(r);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, second->body);  // the same client port: one connection

    // Four threads at once, 25 requests each: a handful of connections serve all 100.
    std::mutex mu;
    // Distinct source ports seen across the 100 threaded requests, one per connection used.
    std::set<std::string> ports;
    int failed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto res = c.send(r);
                // mu guards ports and failed, which all four threads update.
                std::lock_guard lk(mu);
                if (res && res->ok())
                    ports.insert(res->body);
                else
                    ++failed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    // Allows up to 8 connections for 4 concurrent threads; opening one connection per request
    // would give about 100.
    EXPECT_LE(ports.size(), 8u);
}

// Requests that share a budget read at most what it holds together; the one that finds it spent
// answers what it read, marked cut, and so does a request that starts with nothing left.
TEST_F(Server, SharedBudgetCutsAnswersAndKeepsWhatWasRead) {
    HttpClient c;
    // 3u << 20 is 3 MiB shared by three 2 MiB requests (6 MiB wanted), so at least one answer must
    // be cut short.
    auto budget = std::make_shared<ByteBudget>(3u << 20);
    std::vector<HttpRequest> reqs(3);
    for (auto& r : reqs) {
        r.url = base + "/big";  // 2 MB each
        r.budget = budget;
    }
    std::size_t total = 0, cut = 0;
    // send_all calls back once per request with its index; here only the totals matter.
    c.send_all(reqs, [&](std::size_t, Result<HttpResponse> res) {
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.find_first_not_of('x'), std::string::npos);
        total += res->body.size();
        cut += res->cut;
        if (!res->cut) {
            // A response that was not cut holds the whole 2 MiB body.
            EXPECT_EQ(res->body.size(), 2u << 20);
        }
    });
    // Exactly 3 MiB in total: the budget is read to its last byte, and no byte beyond it.
    EXPECT_EQ(total, 3u << 20);
    EXPECT_GE(cut, 1u);
    EXPECT_EQ(budget->left(), 0u);

    // With the budget already at 0, the request still succeeds, but it is marked cut and has an
    // empty body.
    HttpRequest late;
    late.url = base + "/big";
    late.budget = budget;
    auto res = c.send(late);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->cut);
    EXPECT_EQ(res->body, "");
}

// Redirects are not followed by default. A relative Location is resolved against the request URL,
// as "/echo" becomes base + "/echo", while magnet and off-host addresses pass through unchanged.
TEST_F(Server, RedirectsAreNotFollowedAndLocationIsExposed) {
    HttpClient c;
    struct Case {
        std::string to, location;
    } cases[] = {
        {"/echo", base + "/echo"},
        {"magnet:?xt=urn:btih:ABC&dn=x", "magnet:?xt=urn:btih:ABC&dn=x"},
        {"http://other.example/file.torrent", "http://other.example/file.torrent"},
    };
    for (const auto& tc : cases) {
        HttpRequest r;
        r.url = base + "/redirect";
        r.query = {{"to", tc.to}};
        auto res = c.send(r);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
        EXPECT_TRUE(res->is_redirect());
        EXPECT_EQ(res->location, tc.location);
    }
}

// Every case must fail with an Http-kind error whose message contains the fragment, and it must
// fail well before /slow would answer.
TEST_F(Server, FailuresAreNetworkErrors) {
    HttpClient c;
    struct Case {
        std::function<void(HttpRequest&)> setup;
        std::string fragment;
    } cases[] = {
        {[&](HttpRequest& r) { r.url = base + "/big", r.max_body = 1 << 20; },
         "response body too large"},
        {[&](HttpRequest& r) { r.url = base + "/slow", r.timeout = 200ms; }, "timed out"},
        {[&](HttpRequest& r) {
             // A cancel token with a deadline gives the same "timed out" text as the timeout
             // field.
             r.url = base + "/slow", r.cancel = CancelToken::with_timeout(200ms);
         },
         "timed out"},
        {[&](HttpRequest& r) { r.url = "file:///etc/passwd"; },
         "unsupported address scheme \"file\""},
        {[&](HttpRequest& r) { r.url = "ftp://127.0.0.1/x"; },
         "unsupported address scheme \"ftp\""},
        {[&](HttpRequest& r) { r.url = "not a url"; }, "invalid address"},
    };
    for (const auto& tc : cases) {
        HttpRequest r;
        tc.setup(r);
        auto start = SteadyClock::now();
        auto res = c.send(r);
        ASSERT_FALSE(res) << r.url;
        EXPECT_EQ(res.error().kind, AppError::Kind::Http);
        EXPECT_NE(res.error().message().find(tc.fragment), std::string::npos)
            << res.error().message();
        EXPECT_LT(SteadyClock::now() - start,
                  2500ms);  // aborted, not waited out (slow answers after 3 s)
    }
}

// The canceller cancels the request's token from another thread after 100 ms, while /slow is still
// sleeping its 3 s.
TEST_F(Server, CancelAbortsATransferInFlight) {
    HttpClient c;
    HttpRequest r;
    r.url = base + "/slow";
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        r.cancel.cancel();
    });
    auto res = c.send(r);
    canceller.join();
    ASSERT_FALSE(res);
    // Cancellation is a failure with this exact text, not a response.
    EXPECT_EQ(res.error().message(), "network error: request cancelled");
}

// Nine requests with different outcomes go through one send_all, and each must be answered exactly
// once with its own result.
TEST_F(Server, SendAllRunsEveryRequestAtOnceEachWithItsOwnOutcome) {
    HttpClient c;
    std::vector<HttpRequest> reqs(9);
    // All four ask for n=4, so each answers "together" only if the four are handled at the same
    // time, which proves send_all does not run them one after another.
    for (int i = 0; i < 4; ++i) {
        reqs[i].url = base + "/gather";
        reqs[i].query = {{"n", "4"}};
    }
    reqs[4].url = base + "/status/418";
    reqs[5].url = "ftp://127.0.0.1/file";
    reqs[6].url = base + "/big";
    // 1024 bytes against the 2 MiB body of /big.
    reqs[6].max_body = 1024;
    reqs[7].url = base + "/slow";
    reqs[7].timeout = 200ms;
    reqs[8].url = base + "/slow";
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        // Cancels request 8 while send_all is still running it.
        reqs[8].cancel.cancel();
    });
    std::vector<std::optional<Result<HttpResponse>>> got(reqs.size());
    std::vector<std::size_t> order;
    c.send_all(reqs, [&](std::size_t i, Result<HttpResponse> r) {
        ASSERT_LT(i, got.size());
        EXPECT_FALSE(got[i]) << "request " << i << " answered twice";
        got[i] = std::move(r);
        order.push_back(i);
    });
    canceller.join();
    // Every request got a callback; together with the duplicate check, this means exactly one
    // each.
    ASSERT_EQ(order.size(), reqs.size());
    // The four gathering requests were inside the server at the same time.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(*got[i]) << got[i]->error().message();
        EXPECT_EQ((*got[i])->body, "together") << i;
    }
    ASSERT_TRUE(*got[4]);
    EXPECT_EQ((*got[4])->status, 418);
    EXPECT_EQ((*got[4])->body, "teapot");
    struct Failure {
        std::size_t index;
        std::string message;
    } failures[] = {
        {5, "network error: unsupported address scheme \"ftp\""},
        {6, "network error: response body too large (over 1024 bytes)"},
        {7, "network error: operation timed out after 200 ms"},
        {8, "network error: request cancelled"},
    };
    for (const auto& f : failures) {
        ASSERT_FALSE(*got[f.index]) << f.index;
        EXPECT_EQ(got[f.index]->error().message(), f.message);
    }
    // A request that cannot start is answered first, before any transfer ran.
    EXPECT_EQ(order.front(), 5u);
}

// With no requests, send_all returns without calling the callback.
TEST_F(Server, SendAllWithNothingToSendReturnsAtOnce) {
    HttpClient c;
    int calls = 0;
    c.send_all({}, [&](std::size_t, Result<HttpResponse>) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// A 418 status is a successful result with ok() false, and it keeps its body.
TEST_F(Server, ErrorStatusIsAResponseNotAFailure) {
    HttpClient c;
    HttpRequest r;
    r.url = base + "/status/418";
    auto res = c.send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 418);
    EXPECT_FALSE(res->ok());
    EXPECT_EQ(res->body, "teapot");
}

// An answer outside 2xx is read only as far as an error text needs, however long it is; one in
// 2xx is read whole up to max_body.
TEST_F(Server, AnErrorAnswerIsReadOnlyAsFarAsItsTextNeeds) {
    HttpClient c;
    struct Case {
        int status;
        std::size_t bytes, max_error_body, kept;
    } cases[] = {
        {500, 50u << 20, 16u << 10, 16u << 10},  // longer than max_body (32 MB)
        {404, 3u << 20, 16u << 10, 16u << 10},
        {503, 1000, 16u << 10, 1000},  // shorter than the cap: whole
        {418, 5000, 300, 300},
        {200, 3u << 20, 16u << 10, 3u << 20},
    };
    for (const auto& tc : cases) {
        // Labels any failure inside the loop with its status and size.
        SCOPED_TRACE(fmt::format("{} with {} bytes", tc.status, tc.bytes));
        HttpRequest r;
        r.url = base + "/error-page";
        r.query = {{"status", std::to_string(tc.status)}, {"bytes", std::to_string(tc.bytes)}};
        r.max_error_body = tc.max_error_body;
        auto res = c.send(r);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->status, tc.status);
        EXPECT_EQ(res->body.size(), tc.kept);
        EXPECT_EQ(res->body.find_first_not_of('e'), std::string::npos);
        // A shortened error text is not marked cut; cut is reserved for the shared budget.
        EXPECT_FALSE(res->cut);
    }
    // The rest of a 50 MB page is never asked for: the server could hand the connection little
    // more than the socket buffers hold (a few MB on loopback) before it was closed.
    HttpRequest r;
    r.url = base + "/error-page";
    // The tag makes the release callback record how many bytes the server handed over.
    r.query = {{"status", "500"}, {"bytes", std::to_string(50u << 20)}, {"tag", "last"}};
    ASSERT_TRUE(c.send(r));
    // Locked before waiting, so the notify from the release callback cannot be missed.
    std::unique_lock lk(gather_mu);
    // Waits up to 30 s for the server to notice the closed connection and run its release
    // callback.
    ASSERT_TRUE(gather_cv.wait_for(lk, 30s, [&] { return error_page_sent.count("last") > 0; }));
    // Well under the 50 MiB page, which shows the client stopped reading after 16 KiB.
    EXPECT_LT(error_page_sent["last"], 16u << 20);
}

// Port 1 on loopback normally has no listener, so the connection is refused. rfind with position 0
// checks that the message starts with "network error: ".
TEST(HttpClient, RefusedConnectionIsANetworkError) {
    HttpClient c;
    HttpRequest r;
    r.url = "http://127.0.0.1:1/";
    auto res = c.send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message().rfind("network error: ", 0), 0u);
}

namespace {

// A service behind a proxy that redirects (127.0.0.1), and another host (127.0.0.2) that
// records everything that reaches it.
class ProxyRedirects : public ::testing::Test {
  protected:
    httplib::Server service, other;
    std::thread service_th, other_th;
    std::string base, other_base;
    std::mutex mu;
    std::vector<std::string> other_saw;  // method, X-Api-Key and Cookie of each request

    // Static so the capture-less hop lambda can call it.
    static std::string hop_to(const httplib::Request& r) { return r.get_param_value("to"); }

    void SetUp() override {
        // /hop?code=N&to=T answers N with Location T, for any method.
        auto hop = [](const httplib::Request& r, httplib::Response& res) {
            res.status = std::stoi(r.get_param_value("code"));
            res.set_header("Location", hop_to(r));
        };
        service.Get("/hop", hop);
        service.Post("/hop", hop);
        service.Put("/hop", hop);
        service.Delete("/hop", hop);
        // Redirects to itself forever, to test the redirect limit.
        service.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/loop");
        });
        // What arrived at the end: method, body and API key.
        auto seen = [](const httplib::Request& r, httplib::Response& res) {
            res.set_content(r.method + "|" + r.body + "|" + r.get_header_value("X-Api-Key") + "|" +
                                r.get_header_value("Cookie"),
                            "text/plain");
        };
        service.Get("/prowlarr/seen", seen);
        service.Post("/prowlarr/seen", seen);
        service.Put("/prowlarr/seen", seen);
        service.Delete("/prowlarr/seen", seen);
        service.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "SID=secret; Path=/");
            res.set_content("Ok.", "text/plain");
        });
        // Runs on server threads while the test body reads other_saw, hence the lock.
        auto record = [this](const httplib::Request& r, httplib::Response& res) {
            std::lock_guard lk(mu);
            other_saw.push_back(r.method + " key=" + r.get_header_value("X-Api-Key") +
                                " cookie=" + r.get_header_value("Cookie"));
            res.set_content("other", "text/plain");
        };
        // ".*" is a regex matching every path.
        other.Get(".*", record);
        other.Post(".*", record);

        int port = service.bind_to_any_port("127.0.0.1");
        int other_port = other.bind_to_any_port("127.0.0.2");
        ASSERT_GT(port, 0);
        ASSERT_GT(other_port, 0);
        service_th = std::thread([this] { service.listen_after_bind(); });
        other_th = std::thread([this] { other.listen_after_bind(); });
        while (!service.is_running() || !other.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        base = "http://127.0.0.1:" + std::to_string(port);
        other_base = "http://127.0.0.2:" + std::to_string(other_port);
    }
    void TearDown() override {
        service.stop();
        other.stop();
        // joinable guards the case where an ASSERT ended SetUp before the threads were started.
        if (service_th.joinable()) service_th.join();
        if (other_th.joinable()) other_th.join();
    }

    // Builds a /hop call that sends the API key, follows same-host redirects and takes cookies;
    // every method except GET carries the body "payload".
    HttpRequest api_call(std::string method, int code, const std::string& to) {
        HttpRequest r;
        r.method = std::move(method);
        r.url = base + "/hop";
        r.query = {{"code", std::to_string(code)}, {"to", to}};
        r.headers = {{"X-Api-Key", "k3y"}};
        r.redirects = HttpRequest::Redirects::SameHost;
        r.origin_cookies = true;
        if (r.method != "GET") {
            r.body = "payload";
            r.content_type = "text/plain";
        }
        return r;
    }
};

}  // namespace

// 301 and 302 turn POST into GET without a body, and 303 does so for any method other than GET.
// 307 and 308 keep method and body, as do PUT on 301 and DELETE on 302.
TEST_F(ProxyRedirects, SameHostRedirectsAreFollowedWithTheMethodRulesOfBrowsers) {
    HttpClient c;
    struct Case {
        const char* method;
        int code;
        const char* arrives;  // method and body at the end
    } cases[] = {
        {"GET", 301, "GET|"},          {"GET", 302, "GET|"},
        {"POST", 307, "POST|payload"}, {"POST", 308, "POST|payload"},
        {"POST", 301, "GET|"},         {"POST", 302, "GET|"},
        {"POST", 303, "GET|"},         {"PUT", 303, "GET|"},
        {"PUT", 301, "PUT|payload"},   {"DELETE", 302, "DELETE|payload"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(fmt::format("{} {}", tc.method, tc.code));
        // A proxy that puts the service under a path prefix, by a relative and an absolute address.
        for (std::string to : {std::string("/prowlarr/seen"), base + "/prowlarr/seen"}) {
            auto res = c.send(api_call(tc.method, tc.code, to));
            ASSERT_TRUE(res) << res.error().message();
            EXPECT_EQ(res->status, 200);
            // The cookie field is empty because no login ran in this test.
            EXPECT_EQ(res->body, std::string(tc.arrives) + "|k3y|");
            // res->url is the final address after the redirects, not the one first requested.
            EXPECT_EQ(res->url, base + "/prowlarr/seen");
        }
    }
}

// The SID cookie set by /login goes along to the redirect target on the same origin.
TEST_F(ProxyRedirects, TheLoginCookieFollowsOnTheSameHost) {
    HttpClient c;
    HttpRequest login;
    login.url = base + "/login";
    login.origin_cookies = true;
    ASSERT_TRUE(c.send(login));
    auto res = c.send(api_call("GET", 302, "/prowlarr/seen"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "GET||k3y|SID=secret");
}

TEST_F(ProxyRedirects, ARedirectToAnotherServerFailsAndNothingReachesIt) {
    HttpClient c;
    HttpRequest login;
    login.url = base + "/login";
    login.origin_cookies = true;
    ASSERT_TRUE(c.send(login));
    // The port of other, used for a same-address, different-port target.
    std::string other_port = other_base.substr(other_base.rfind(':') + 1);
    struct Case {
        std::string to, says;
    } cases[] = {
        {other_base + "/api/v1/indexer",
         fmt::format("network error: http://127.0.0.1:{} redirected to another server "
                     "(http://127.0.0.2:{}); the redirect was refused and nothing was sent there",
                     base.substr(base.rfind(':') + 1), other_port)},
        // The same machine at another port is another service.
        {"http://127.0.0.1:" + other_port + "/x", "redirected to another server"},
        {"https://127.0.0.2/x", "redirected to another server"},
        {"magnet:?xt=urn:btih:ABC", "redirected to an address that cannot be fetched"},
    };
    for (const auto& tc : cases)
        for (int code : {302, 307, 308}) {
            SCOPED_TRACE(tc.to + " " + std::to_string(code));
            // POST with 302, 307 and 308 keeps the body and API key, which must not leak to the
            // other host.
            auto res = c.send(api_call("POST", code, tc.to));
            ASSERT_FALSE(res);
            EXPECT_NE(res.error().message().find(tc.says), std::string::npos)
                << res.error().message();
        }
    // The fan-out road refuses it the same way.
    std::vector<HttpRequest> reqs = {api_call("GET", 301, other_base + "/x"),
                                     api_call("GET", 301, "/prowlarr/seen")};
    std::vector<std::string> outcome(2);
    // send_all applies the same redirect rules per request; the second request still succeeds with
    // the login cookie.
    c.send_all(reqs, [&](std::size_t i, Result<HttpResponse> r) {
        outcome[i] = r ? r->body : r.error().message();
    });
    EXPECT_NE(outcome[0].find("redirected to another server"), std::string::npos) << outcome[0];
    EXPECT_EQ(outcome[1], "GET||k3y|SID=secret");

    // Server threads write other_saw, so it is read under mu.
    std::lock_guard lk(mu);
    EXPECT_TRUE(other_saw.empty()) << other_saw.front();
}

// /loop fails after more than 5 hops when followed. With Redirects::Return, the first 302 is the
// answer.
TEST_F(ProxyRedirects, EndlessRedirectsStopAndPlainRequestsStillReturnThem) {
    HttpClient c;
    HttpRequest r;
    r.url = base + "/loop";
    r.redirects = HttpRequest::Redirects::SameHost;
    auto res = c.send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "network error: too many redirects (more than 5)");

    r.redirects = HttpRequest::Redirects::Return;
    auto plain = c.send(r);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 302);
}
