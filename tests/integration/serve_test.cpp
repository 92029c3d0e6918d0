// `veltrin serve` as a user runs it: the real program on a free loopback port, reached over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "fakes/fake_prowlarr.h"
#include "integration/shell_support.h"

using namespace veltrin::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A plain loopback socket, for requests no well-behaved client would send.
class RawConn {
  public:
    // Opens a loopback TCP connection to `port` at construction; a failure is only recorded in
    // connected_, never thrown, so callers check connected() themselves. SOCK_CLOEXEC closes the
    // descriptor on exec, so a process started later does not inherit it.
    explicit RawConn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port is narrowed to 16 bits and put in network byte order, as sockaddr_in requires.
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // If socket() failed, fd_ is -1 and connect() fails too, so connected_ stays false in both
        // cases.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Only a descriptor that was opened is closed.
    ~RawConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that two objects can never close the same descriptor.
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    bool connected() const { return connected_; }
    // Sends nothing more; the answer can still be read.
    void shut_write() { ::shutdown(fd_, SHUT_WR); }

    // False once the server has closed the connection (or reset it).
    bool send(std::string_view data) {
        // One ::send may take fewer bytes than offered, so the view is shortened by what went out
        // and the rest is sent again.
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            // An error or a zero-byte send stops at once; the unsent rest of `data` is dropped and
            // false is returned.
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // What arrives until the server closes or `limit` passes.
    std::string read_all(std::chrono::milliseconds limit) {
        // The predicate never ends the loop, so only a close or the deadline does; which of the
        // two happened is discarded and whatever arrived is returned, for example the 2 KB sent
        // before a close.
        std::string got;
        read_while(
            got, [] { return true; }, limit);
        return got;
    }

    // Reads until the server closes (true) or the limit passes (false).
    bool read_to_end(std::string& got, std::chrono::milliseconds limit) {
        // The same endless predicate as read_all, but the outcome is kept: only Closed counts, so
        // a server that is still silently holding the connection at the deadline gives false.
        return read_while(
                   got, [] { return true; }, limit) == Ended::Closed;
    }

    // Reads until `text` has arrived (true) or the limit passes or the server closes (false).
    bool read_until(std::string& got, std::string_view text, std::chrono::milliseconds limit) {
        // The predicate checks all of `got`, including text already there before the call, so if
        // `text` is already present the call returns true without reading anything.
        return read_while(
                   got, [&] { return got.find(text) == std::string::npos; }, limit) == Ended::Done;
    }

  private:
    // Done means the predicate turned false, Closed means recv returned zero or an error, and
    // TimedOut means the single deadline passed or poll failed.
    enum class Ended { Done, Closed, TimedOut };

    // Appends what arrives to got while more() holds.
    template <typename More>
    Ended read_while(std::string& got, More more, std::chrono::milliseconds limit) {
        // One deadline covers the whole call, not each recv; every poll waits only for the time
        // still left.
        auto until = std::chrono::steady_clock::now() + limit;
        while (more()) {
            // The remainder is truncated to whole milliseconds, so less than 1 ms left counts as
            // none and ends the read.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Ended::TimedOut;
            pollfd p{fd_, POLLIN, 0};
            // A poll error is treated like a timeout, as TimedOut.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Ended::TimedOut;
            // Up to 64 KiB per recv; the buffer lives on the stack of each loop turn.
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as Closed.
            if (n <= 0) return Ended::Closed;
            got.append(buf, static_cast<size_t>(n));
        }
        // Reached only when the predicate is false, which is checked before each read.
        return Ended::Done;
    }

    // Stays -1 if socket() failed, so the destructor leaves it alone.
    int fd_ = -1;
    bool connected_ = false;
};

// Resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
    // Reads the Linux /proc status file; VmRSS is given in kB, so "VmRSS:   51200 kB" becomes
    // 51200 / 1024 = 50.0 MiB, because stod skips the leading spaces and stops at " kB".
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    // -1 when the file cannot be read, for example once the process has gone, or when it has no
    // VmRSS line.
    return -1;
}

// The highest resident memory of a process, sampled every 20 ms until stop().
class PeakMemory {
  public:
    // The sampling thread starts in the initializer list; it depends on done_ and peak_ being
    // declared before thread_, so that both are set up before the thread reads them.
    PeakMemory(pid_t pid, double from)
        : peak_(from), thread_([this, pid] {
              while (!done_) {
                  // A -1 from a process that has gone never lowers the peak, because max keeps the
                  // larger value.
                  peak_ = std::max(peak_.load(), rss_mib(pid));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    // Joins the thread before the members are destroyed; a std::thread still joinable at
    // destruction would end the program.
    ~PeakMemory() { stop(); }
    // Can be called more than once: after the first join the thread is no longer joinable and the
    // same peak is returned. The wait is at most about one 20 ms sleep.
    double stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<double> peak_;
    std::thread thread_;
};

// Elapsed time in milliseconds, with the fraction kept.
double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The program's serve command. VELTRIN_SERVE_PROGRAM replaces the program with another command
// (its words split at spaces, the first a path): the Windows build under wine takes the same
// requests this way.
std::vector<std::string> serve_command() {
    // Stream extraction splits at any run of whitespace, so the replacement command is a list of
    // words; an unset or empty variable falls back to VELTRIN_BINARY.
    std::vector<std::string> argv;
    if (const char* other = std::getenv("VELTRIN_SERVE_PROGRAM"); other && *other) {
        std::istringstream words(other);
        for (std::string w; words >> w;) argv.push_back(w);
    } else {
        argv.push_back(VELTRIN_BINARY);
    }
    // Port 0 lets the operating system pick a free port, which the program then reports on its
    // first output line, where SetUp reads it.
    for (const char* a : {"serve", "--port", "0"}) argv.emplace_back(a);
    return argv;
}

// Each test starts its own server process in a fresh temporary directory and learns its port and
// token from the first line the server prints.
class ServeTest : public ::testing::Test {
  protected:
    // More environment for the program.
    virtual std::map<std::string, std::string> extra_env() const { return {}; }

    // The data directory lies inside the test's temporary directory, so tests never share state.
    // The D-Bus address names a socket path that does not exist, so no session bus can be reached.
    void SetUp() override {
        std::map<std::string, std::string> env{
            {"VELTRIN_DATA_DIR", (dir_.path() / "data").string()},
            {"VELTRIN_TEST_HOOKS", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
        // std::map::merge moves only keys not already present, so a subclass can add variables but
        // cannot replace the three set above; any clashing entry stays behind in the temporary
        // map.
        env.merge(extra_env());
        // Standard output and standard error go to files in the temporary directory; the first is
        // polled for the URL, and the second is shown when start-up fails.
        child_.emplace(serve_command(), env, dir_.path() / "out", dir_.path() / "err");
        std::smatch m;
        std::string first;
        // Waits up to 20 s for a first complete line; if none arrives, the failure message carries
        // the server's stderr.
        ASSERT_TRUE(wait_until(
            [&] {
                auto out = read_text(dir_.path() / "out");
                auto nl = out.find('\n');
                if (nl == std::string::npos) return false;
                first = out.substr(0, nl);
                if (first.ends_with('\r')) first.pop_back();  // a Windows program's line end
                return true;
            },
            20s))
            << read_text(dir_.path() / "err");
        static const std::regex shape(R"(^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32,})$)");
        ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
        // Set only after the match succeeds; a failed ASSERT above returns early and leaves port_
        // at 0.
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }

    // A new client per call: 10 s to read an answer and 5 s to connect. Several tests rely on that
    // read limit as their guard against a hang.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(10, 0);
        c.set_connection_timeout(5, 0);
        return c;
    }

    // The Host value this server accepts as its own.
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port_); }
    // A request head addressed to this server, with extra header lines.
    std::string head(const std::string& request_line, const std::string& extra = "") const {
        return request_line + "\r\nHost: " + own_host() + "\r\n" + extra + "\r\n";
    }
    // The token header as a raw line, for requests built by hand on a RawConn.
    std::string auth_line() const { return "Authorization: " + bearer() + "\r\n"; }

    // Sends `start`, then `filler` up to `fill_bytes` in all from another thread while the answer
    // is read: the first line of the answer, the time it took and how much was sent.
    struct Flood {
        // The answer up to its first CRLF, or all that arrived if no CRLF came before the 20 s
        // limit.
        std::string status_line;
        double answered_ms = 0;
        // Counts whole filler pieces sent successfully, so it can pass fill_bytes by less than one
        // piece, e.g. a limit of 100 with 30-byte pieces gives 120.
        std::size_t sent = 0;
    };
    // The head is written on this thread first, so it precedes all filler; the writer then pushes
    // filler while this thread waits for the status line.
    Flood flood(const std::string& start, const std::string& filler, std::size_t fill_bytes) {
        RawConn conn(port_);
        EXPECT_TRUE(conn.connected());
        auto t0 = std::chrono::steady_clock::now();
        conn.send(start);
        std::atomic<std::size_t> sent{0};
        // The writer stops when fill_bytes is reached or when a send fails because the server
        // closed or reset the connection.
        std::thread writer([&] {
            while (sent < fill_bytes && conn.send(filler)) sent += filler.size();
        });
        std::string got;
        Flood f;
        // Its result is not checked: on a timeout the status line is simply whatever arrived, and
        // the test's own check on it fails.
        conn.read_until(got, "\r\n", 20s);
        // Measured from just before the head was sent, so it includes the time the server took to
        // decide.
        f.answered_ms = ms_since(t0);
        f.status_line = got.substr(0, got.find("\r\n"));
        // Waits for the writer, which ends only when the server closes or all the filler has gone;
        // a server that keeps reading makes this wait for the whole flood.
        writer.join();
        // Read only after the join, so it is the final count.
        f.sent = sent;
        return f;
    }
    std::string bearer() const { return "Bearer " + token_; }
    // The token with one character changed.
    std::string other_at(std::size_t i) const {
        // Flips character i to 'b' if it was 'a' and to 'a' otherwise, so the copy differs from
        // the token at i and nowhere else; e.g. a leading "a3f" becomes "b3f". i must be below the
        // token's size.
        std::string t = token_;
        t[i] = t[i] == 'a' ? 'b' : 'a';
        return t;
    }

    // Holds the out, err and data paths the child uses.
    TempDir dir_;
    // Built in SetUp once the environment is known; declared after dir_, so it is destroyed before
    // the directory.
    std::optional<Child> child_;
    int port_ = 0;
    std::string token_;
};

TEST_F(ServeTest, AnswersACommandWithTheToken) {
    // A plain call from the loopback address with the right token: no cross-origin header is
    // expected on it.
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
    // Host and Origin are both replaced with localhost on the server's own port, so the origin
    // matches the host the page was loaded from.
    r = c.Post("/api/invoke/app_info",
               {{"Authorization", bearer()}, {"Host", local}, {"Origin", "http://" + local}}, "{}",
               "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["mode"], "serve");
}

// Every refusal must use the JSON error shape and must not reveal the configuration or any
// cross-origin header.
TEST_F(ServeTest, RefusesCallsWithoutTheTokenOrFromElsewhere) {
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    std::string host = own_host();
    // Near misses of the token: one of the same length made of zeros, a change at each end, one
    // extra character, a 16-character prefix, and the right token under the Basic scheme. The last
    // five cases give the right token with a foreign Host or Origin.
    std::vector<Case> cases = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer " + std::string(token_.size(), '0')}}, 401},
        {"first character wrong", {{"Authorization", "Bearer " + other_at(0)}}, 401},
        {"last character wrong", {{"Authorization", "Bearer " + other_at(token_.size() - 1)}}, 401},
        {"token and more", {{"Authorization", bearer() + "0"}}, 401},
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
        // With exceptions off, a body that is not JSON parses to a discarded value, which then
        // fails is_object instead of throwing.
        auto body = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << tc.what;
        EXPECT_TRUE(body["error"].is_string()) << tc.what;
        EXPECT_EQ(body["kind"], "other") << tc.what;
        // The config key must not appear anywhere in a refused answer.
        EXPECT_EQ(r->body.find("prowlarrUrl"), std::string::npos) << tc.what;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << tc.what;
    }
}

// Each case gives a command, its body, and the prefix the error text must start with; the empty
// prefix for "{not json" accepts any non-empty text.
TEST_F(ServeTest, CommandFailuresAnswerTheirText) {
    struct Case {
        std::string command, body, error;
    };
    // The 100000 open and 100000 close brackets test the nesting limit both for the whole body and
    // for a single argument inside an object.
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
        // get throws if "error" is not a string, which ends the test with that exception.
        auto text = json::parse(r->body)["error"].get<std::string>();
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(text.starts_with(tc.error)) << text;
    }
    // The refused set_autostart calls left the setting unchanged: it still reads back false.
    auto r = c.Post("/api/invoke/get_autostart", {{"Authorization", bearer()}}, "{}",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "false");

    // Each error says its kind and the service it concerns, so the page need not read the text.
    struct Kinded {
        std::string command, body;
        json kind, service;
    };
    for (const auto& tc : std::vector<Kinded>{
             {"search", R"({"query":"x","kind":"all"})", "not-configured", "prowlarr"},
             {"downloads", R"({"all":true})", "http", "qbit"},
             {"set_autostart", R"({"enabled":true})", "other", nullptr},
         }) {
        auto k = c.Post("/api/invoke/" + tc.command, {{"Authorization", bearer()}}, tc.body,
                        "application/json");
        ASSERT_TRUE(k) << tc.command;
        EXPECT_EQ(k->status, 400) << tc.command;
        auto body = json::parse(k->body);
        // operator[] on a non-const json object inserts a null for a missing key, so the nullptr
        // expectation holds whether "service" is absent or null.
        EXPECT_EQ(body["kind"], tc.kind) << k->body;
        EXPECT_EQ(body["service"], tc.service) << k->body;
        EXPECT_TRUE(body["error"].is_string()) << k->body;
    }
}

TEST_F(ServeTest, ServesTheFrontEndWithoutToken) {
    auto c = client();
    // No token is sent: the page itself is open to anyone who uses the right Host.
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_TRUE(index->get_header_value("Content-Type").starts_with("text/html"));
    EXPECT_NE(index->body.find("<html"), std::string::npos);

    auto route = c.Get("/shows/42");  // a page route: index.html again
    ASSERT_TRUE(route);
    EXPECT_EQ(route->status, 200);
    EXPECT_EQ(route->body, index->body);

    // Paths under /api do not fall back to the page: an unknown one is 404.
    auto api = c.Get("/api/nothing");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 404);

    // The Host check applies to the page as well, without a token involved.
    auto foreign = c.Get("/", {{"Host", "evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}

TEST_F(ServeTest, StreamsEventsToTokenHolders) {
    auto c = client();
    // On the event stream the token travels in the query string; three near misses of it must each
    // be refused with 401.
    for (const std::string& wrong :
         {std::string(token_.size(), 'f'), other_at(0), other_at(token_.size() - 1)}) {
        auto refused = c.Get("/api/events?token=" + wrong);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << wrong;
    }

    // Two events; the stream is read until the second frame is complete.
    std::string received;
    std::atomic<bool> connected{false};
    // Counts "data: " lines followed somewhere later by a blank line; "data: A\n\ndata: B\n"
    // counts 1, because B's frame is not complete yet.
    auto frames_in = [&] {
        std::size_t n = 0;
        for (auto at = received.find("data: "); at != std::string::npos;
             at = received.find("data: ", at + 1))
            if (received.find("\n\n", at) != std::string::npos) ++n;
        return n;
    };
    // Returning false from the receiver makes httplib stop reading, so the reader ends once two
    // complete frames are in; otherwise the 10 s read limit ends it.
    std::thread reader([&] {
        auto sc = client();
        sc.Get(("/api/events?token=" + token_).c_str(), [&](const char* data, size_t len) {
            received.append(data, len);
            // Set on the first chunk, which arrives before any event, so the emits below are not
            // sent before the stream exists.
            connected = true;
            return frames_in() < 2;
        });
    });
    ASSERT_TRUE(wait_until([&] { return connected.load(); }, 10s));
    // The first body nests a newline inside the payload; the second puts quotes and a newline in
    // the name and has no payload.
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
    // Each frame must be one data line followed directly by a blank line; the JSON between "data:
    // " (6 characters) and that newline is parsed.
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
    // The newline inside the emitted name comes back as a space.
    EXPECT_EQ(frames[1]["name"], "odd \"name\" next");
    // An event emitted without a payload arrives with payload null.
    EXPECT_TRUE(frames[1]["payload"].is_null()) << frames[1];
}

// Sixteen event streams and twenty minute-long calls are held open, and then a short call must
// still be answered within the client's 10 s limit.
TEST_F(ServeTest, LongCallsAndFullEventStreamsNeverStarveShortCalls) {
    // Threads of this test end when the server goes; the server goes first whatever happens.
    struct Background {
        std::vector<std::thread> threads;
        std::function<void()> stop_server;
        // Runs on every exit from the test, including failed ASSERTs: the server is stopped first,
        // which ends the blocked client calls so their threads can be joined.
        ~Background() {
            stop_server();
            for (auto& t : threads) t.join();
        }
    } bg{{}, [this] { child_->stop(); }};

    // kStreams matches the sixteen stream places that OnlyAGetOpensAnEventStream fills.
    constexpr int kStreams = 16, kLongCalls = 20;
    std::atomic<int> streams_open{0};
    for (int i = 0; i < kStreams; ++i)
        bg.threads.emplace_back([&] {
            auto sc = client();
            sc.set_read_timeout(120, 0);
            bool counted = false;
            // The first chunk counts the stream as open; returning true keeps it reading until the
            // server goes, with a 120 s read limit.
            sc.Get(("/api/events?token=" + token_).c_str(), [&](const char*, size_t) {
                if (!counted) ++streams_open;
                counted = true;
                return true;
            });
        });
    // All streams must be open before the long calls start, so both loads are in place together.
    ASSERT_TRUE(wait_until([&] { return streams_open.load() == kStreams; }, 30s));

    for (int i = 0; i < kLongCalls; ++i)
        bg.threads.emplace_back([&] {
            auto lc = client();
            lc.set_read_timeout(120, 0);
            // A connection the loaded machine did not accept in time is tried again; a call that
            // reached the server is never sent twice.
            for (int attempt = 0; attempt < 5; ++attempt) {
                // Only a connection error is retried; any answer or other error ends the loop, so
                // a sleep that reached the server is never started twice.
                auto r = lc.Post("/api/invoke/test_sleep", {{"Authorization", bearer()}},
                                 R"({"ms":60000})", "application/json");
                if (r || r.error() != httplib::Error::Connection) break;
            }
        });
    // Counts the "test-sleep: 60000 ms" lines in stderr, one per sleep the server has started.
    auto sleeping = [&] {
        auto err = read_text(dir_.path() / "err");
        int n = 0;
        for (auto at = err.find("test-sleep: 60000 ms"); at != std::string::npos;
             at = err.find("test-sleep: 60000 ms", at + 1))
            ++n;
        return n;
    };
    // Waits until all twenty sleeps are running; the message shows how many were seen.
    ASSERT_TRUE(wait_until([&] { return sleeping() == kLongCalls; }, 30s)) << sleeping();

    // The client's 10-second read limit is the hang guard: the long calls run for a minute.
    auto c = client();
    auto r =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["qbitCategory"], "veltrin");

    // A signal reaches only the Linux program itself (not one run through another command).
    if (std::getenv("VELTRIN_SERVE_PROGRAM")) return;
    // SIGTERM arrives while the twenty sleeps still have most of their minute to run; exit code 0
    // within 20 s is expected all the same.
    child_->signal(SIGTERM);
    auto code = child_->wait_exit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(ServeTest, EndsCleanlyOnSigterm) {
    // With nothing in progress, the process must exit with code 0 within 10 s.
    child_->signal(SIGTERM);
    auto code = child_->wait_exit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

TEST_F(ServeTest, RefusesAnUnauthenticatedChunkedFloodWithoutReadingIt) {
    auto c = client();
    // A first call so that one-time start-up allocations fall before the baseline.
    auto warm =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(warm);
    double before = rss_mib(child_->pid());

    // 100 << 20 is 104,857,600 bytes.
    constexpr std::size_t kFlood = 100u << 20;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    // No Authorization line, so the server can refuse from the head alone, before any of the body.
    auto f = flood(head("POST /api/invoke/get_config HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
                   chunk, kFlood);
    double after = rss_mib(child_->pid());
    EXPECT_TRUE(f.status_line.starts_with("HTTP/1.1 401 ")) << f.status_line;
    // Growth stays under 32 MiB, well below the flood's size.
    EXPECT_LT(after - before, 32.0) << "before " << before << " MiB, after " << after << " MiB";
    std::printf(
        "[figures] unauthenticated 100 MB chunked body: refused after %.0f ms, %.1f MB "
        "sent before the server closed, memory %+.1f MiB\n",
        f.answered_ms, static_cast<double>(f.sent) / 1e6, after - before);

    // The server still answers normally after the flood.
    auto r =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServeTest, RefusesHeadsAndBodiesOutsideTheLimits) {
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    std::string lines;
    // 200 extra header lines, for the header-count case.
    for (int i = 0; i < 200; ++i) lines += "X-Pad-" + std::to_string(i) + ": 1\r\n";
    const std::string post = "POST /api/invoke/get_config HTTP/1.1";
    // Each case is sent raw on a new connection and names the status code expected at the start of
    // the answer.
    std::vector<Case> cases = {
        {"too many header lines", head("GET / HTTP/1.1", lines), "431"},
        {"a header too large", head("GET / HTTP/1.1", "X-Big: " + std::string(20000, 'x') + "\r\n"),
         "431"},
        {"two Host headers, own first", head("GET / HTTP/1.1", "Host: evil.example\r\n"), "400"},
        {"two Host headers, foreign first",
         "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + own_host() + "\r\n\r\n", "400"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", "400"},

        {"length and chunked",
         head(post, auth_line() + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "{}",
         "400"},
        {"unknown transfer coding", head(post, auth_line() + "Transfer-Encoding: gzip\r\n"), "400"},
        {"malformed chunk size",
         head(post, auth_line() + "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n",
         "400"},
        {"declared body over the cap",
         head(post, auth_line() + "Content-Length: " + std::to_string(17 << 20) + "\r\n"), "413"},
        {"chunk over the cap",
         head(post, auth_line() + "Transfer-Encoding: chunked\r\n") + "1000001\r\n" +
             std::string(0x1000001, 'a'),
         "413"},
        {"no token, body announced",
         head(post, "Content-Length: " + std::to_string(10 << 20) + "\r\n"), "401"},
    };
    // A new connection per case, since each answer closes its connection.
    for (const auto& tc : cases) {
        RawConn conn(port_);
        ASSERT_TRUE(conn.connected()) << tc.what;
        conn.send(tc.request);
        std::string got;
        EXPECT_TRUE(conn.read_until(got, "\r\n\r\n", 10s)) << tc.what;
        EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + tc.status + " "))
            << tc.what << ": " << got.substr(0, 200);
        // The answer ends the connection: nothing more is read from it.
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << tc.what;
    }

    // Neither is answered: a line that is no request is closed at once, and a folded header line
    // is read as one line with a space, as HTTP allows a server to.
    {
        RawConn conn(port_);
        conn.send("hello\r\n\r\n");
        // An empty result means the server closed without a byte, or said nothing for 10 s.
        EXPECT_EQ(conn.read_all(10s), "");
        RawConn folded(port_);
        folded.send(head("GET / HTTP/1.1", "X-A: 1\r\n continued\r\n"));
        std::string got;
        EXPECT_TRUE(folded.read_until(got, "\r\n\r\n", 10s));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    }

    // 2,000,000 header lines are never taken in: the answer comes once the cap is passed.
    auto f = flood("GET / HTTP/1.1\r\nHost: " + own_host() + "\r\n", "X-Line: 1\r\n",
                   2'000'000 * std::string("X-Line: 1\r\n").size());
    EXPECT_TRUE(f.status_line.starts_with("HTTP/1.1 431 ")) << f.status_line;
    std::printf("[figures] 2,000,000 header lines: refused after %.0f ms, %.1f MB sent\n",
                f.answered_ms, static_cast<double>(f.sent) / 1e6);
}

// Three requests on one connection; the answers must come in request order, with the 100 Continue
// in its place between them.
TEST_F(ServeTest, KeepsConnectionsOpenAndAnswersPipelinedRequestsInOrder) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.connected());
    // The body waits for the server's "100 Continue".
    conn.send(head("GET /api/nothing HTTP/1.1") +
              head("POST /api/invoke/app_info HTTP/1.1",
                   auth_line() + "Content-Length: 2\r\nExpect: 100-continue\r\n"));
    std::string got;
    ASSERT_TRUE(conn.read_until(got, "HTTP/1.1 100 Continue\r\n\r\n", 10s)) << got;
    // The body, then a third request with Connection: close, so the server ends the connection and
    // read_all returns at the close.
    conn.send("{}" + head("GET /api/nothing HTTP/1.1", "Connection: close\r\n"));
    got += conn.read_all(10s);
    auto first = got.find("HTTP/1.1 404 ");
    auto cont = got.find("HTTP/1.1 100 Continue");
    auto second = got.find("HTTP/1.1 200 ");
    // Searched after the first 404, so it is the third answer and not the first one again.
    auto third = got.find("HTTP/1.1 404 ", first + 1);
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(cont, std::string::npos) << got;
    ASSERT_NE(second, std::string::npos) << got;
    ASSERT_NE(third, std::string::npos) << got;
    EXPECT_LT(first, cont);
    EXPECT_LT(cont, second);
    EXPECT_LT(second, third);
    // The POST's answer carries the app_info body.
    EXPECT_NE(got.find("\"mode\":\"serve\""), std::string::npos) << got;
}

// 200 connections that send nothing and 40 that send one byte of a head, against four normal
// calls.
TEST_F(ServeTest, IdleAndDrippingConnectionsDoNotDelayCalls) {
    constexpr int kIdle = 200, kDripping = 40;
    std::vector<std::unique_ptr<RawConn>> idle, dripping;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConn>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    const std::string slow = head("POST /api/invoke/get_config HTTP/1.1", auth_line());
    for (int i = 0; i < kDripping; ++i) {
        dripping.push_back(std::make_unique<RawConn>(port_));
        ASSERT_TRUE(dripping.back()->connected());
        // Only the first byte of the head goes out now; the dripper sends the rest.
        dripping.back()->send(slow.substr(0, 1));
    }
    // One more byte on each every 3 s, for as long as the server takes them.
    std::atomic<bool> done{false};
    // Sleeps in 100 ms steps, thirty to a byte, so setting done ends it within about 100 ms.
    std::thread dripper([&] {
        for (std::size_t at = 1; !done && at < slow.size(); ++at) {
            for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(100ms);
            for (auto& d : dripping) d->send(slow.substr(at, 1));
        }
    });

    auto c = client();
    double worst = 0;
    // Four calls, one second apart; the slowest is reported.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(1s);
        auto t0 = std::chrono::steady_clock::now();
        auto r = c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}",
                        "application/json");
        worst = std::max(worst, ms_since(t0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    std::printf("[figures] %d idle and %d dripping connections: slowest of 4 calls %.1f ms\n",
                kIdle, kDripping, worst);

    // A head still incomplete at its deadline is answered and closed.
    std::string got;
    // Up to 30 s for the first dripping connection to get 408 before its head is complete.
    EXPECT_TRUE(dripping.front()->read_until(got, "\r\n", 30s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
    // Set before the join, so the dripper stops within one 100 ms step.
    done = true;
    dripper.join();
}

TEST_F(ServeTest, LargeBodiesGiveTheirMemoryBack) {
    // A caller told to retry may find the connection closed while it still writes its body.
    signal(SIGPIPE, SIG_IGN);
    auto c = client();
    auto warm =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(warm);
    // Baseline after a first call, as in the chunked-flood test.
    double before = rss_mib(child_->pid());

#ifdef VELTRIN_TEST_TSAN
    // Parsing 15 MB bodies under ThreadSanitizer takes seconds each; eight still overrun the
    // 64 MB budget, so the refusals and the give-back are exercised all the same.
    constexpr int kCalls = 8;
#else
    constexpr int kCalls = 32;
#endif
    // A JSON object whose one string holds 15 << 20 = 15,728,640 bytes.
    const std::string body = R"({"pad":")" + std::string(15 << 20, 'a') + "\"}";
    std::atomic<int> answered{0}, busy{0};
    // Sampling starts at the baseline, so the reported peak is never below it.
    PeakMemory sampler(child_->pid(), before);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&] {
            auto cc = client();
            // 30 s limits for writing and reading, since each body is 15 MB and the callers run at
            // the same time.
            cc.set_write_timeout(30, 0);
            cc.set_read_timeout(30, 0);
            auto r = cc.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, body,
                             "application/json");
            // 200 and 503 are counted apart; calls that end in a connection error count as
            // neither.
            if (r && r->status == 200) ++answered;
            if (r && r->status == 503) ++busy;
        });
    for (auto& t : callers) t.join();
    // Two seconds after the last caller so that memory the server gives back shows in the next
    // reading.
    std::this_thread::sleep_for(2s);
    double peak = sampler.stop();
    double after = rss_mib(child_->pid());
    // Some calls must be answered, not all told to retry.
    EXPECT_GT(answered.load(), 0);
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN)
    // The sanitizers' allocators keep freed blocks and never trim: what the process gives back
    // can only be judged with the real allocator.
#else
    EXPECT_LT(after - before, 64.0) << "before " << before << " MiB, after " << after << " MiB";
#endif
    std::printf(
        "[figures] %d parallel 15 MB bodies: %d answered, %d told to retry; memory %.0f "
        "MiB before, %.0f MiB at the peak, %.0f MiB after\n",
        kCalls, answered.load(), busy.load(), before, peak, after);
}

// Only gzip is offered: br or identity alone get the body as it is, and the Accept-Encoding name
// is matched case-insensitively.
TEST_F(ServeTest, CompressesLargeAnswersWithGzipOnly) {
    auto c = client();
    // Without decompression the body is kept exactly as sent, so sizes and Content-Encoding can be
    // compared.
    c.set_decompress(false);
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    std::smatch m;
    // Takes the first script path from the page, with or without a leading dot.
    static const std::regex script(R"re(src="\.?(/assets/[^"]+\.js)")re");
    ASSERT_TRUE(std::regex_search(index->body, m, script)) << index->body;
    std::string path = m[1];
    auto plain = c.Get(path);
    ASSERT_TRUE(plain);
    // The script must be over 10000 bytes, so it is large enough to be compressed.
    ASSERT_GT(plain->body.size(), 10000u);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));

    struct Case {
        const char* accept;
        const char* encoding;
    };
    for (const Case& tc : {Case{"gzip, deflate, br", "gzip"}, Case{"br", ""}, Case{"identity", ""},
                           Case{"GZip;q=1", "gzip"}}) {
        auto r = c.Get(path, {{"Accept-Encoding", tc.accept}});
        ASSERT_TRUE(r) << tc.accept;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.encoding) << tc.accept;
        // Vary is sent whether or not the answer was compressed.
        EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << tc.accept;
        // An empty expected encoding means the body is not compressed, so its size is not checked.
        if (*tc.encoding) {
            EXPECT_LT(r->body.size(), plain->body.size() / 2) << tc.accept;
        }
    }
    // A default client decompresses, so the gzip answer must decode to exactly the plain script.
    auto decoding = client();
    auto r = decoding.Get(path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, plain->body);

    // Command answers too, once they are large enough to gain.
    auto small =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}, {"Accept-Encoding", "gzip"}},
               "{}", "application/json");
    ASSERT_TRUE(small);
    // The small config answer is left uncompressed even though gzip is accepted.
    EXPECT_FALSE(small->has_header("Content-Encoding"));
    // An unknown command's name comes back in its error text: a large answer.
    std::string big_name(3000, 'n');
    auto big = c.Post("/api/invoke/" + big_name,
                      {{"Authorization", bearer()}, {"Accept-Encoding", "gzip"}}, "{}",
                      "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 400);
    EXPECT_EQ(big->get_header_value("Content-Encoding"), "gzip");
    EXPECT_LT(big->body.size(), 1000u);
    // Decoded, the error carries the whole 3000-character name.
    auto decoded = decoding.Post("/api/invoke/" + big_name,
                                 {{"Authorization", bearer()}, {"Accept-Encoding", "gzip"}}, "{}",
                                 "application/json");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(json::parse(decoded->body)["error"], "unknown command `" + big_name + "`");
}

TEST_F(ServeTest, AnswersTwentyThousandPipelinedRequestsOnOneConnection) {
    // A megabyte of requests without a token, sent without waiting for any answer.
    RawConn conn(port_);
    ASSERT_TRUE(conn.connected());
    // Each head is about 50 bytes, so 20,000 of them make about a megabyte; no token is needed for
    // the page.
    constexpr int kRequests = 20'000;
    std::string one = head("GET /index.html HTTP/1.1"), all;
    for (int i = 0; i < kRequests; ++i) all += one;
    // Written from another thread while this one reads, so that neither side blocks on a full
    // buffer.
    std::thread writer([&] { conn.send(all); });
    // Read while it is sent: the answers would otherwise fill both socket buffers.
    std::string got;
    std::size_t answers = 0, counted_to = 0;
    // Scans from counted_to and moves it to one past each answer found, so no answer is counted
    // twice across reads; every answer must be 200.
    auto count = [&] {
        for (auto at = got.find("HTTP/1.1 ", counted_to); at != std::string::npos;
             at = got.find("HTTP/1.1 ", at + 1)) {
            EXPECT_EQ(got.compare(at, 13, "HTTP/1.1 200 "), 0) << got.substr(at, 80);
            ++answers;
            counted_to = at + 1;
        }
    };
    while (answers < static_cast<std::size_t>(kRequests)) {
        // Each read lasts until the server closes or 5 s pass without closing, and returns all
        // that arrived in the meantime.
        std::string more = conn.read_all(5s);
        if (more.empty()) break;  // closed, or nothing for 5 s
        got += more;
        count();
        // Keep only the unfinished tail: twenty thousand pages are a lot of text.
        std::size_t keep = got.size() - std::min<std::size_t>(got.size(), 4096);
        got.erase(0, keep);
        counted_to -= std::min(counted_to, keep);
    }
    writer.join();
    std::printf("[figures] %d pipelined requests on one connection: %zu answered\n", kRequests,
                answers);
    EXPECT_EQ(answers, static_cast<std::size_t>(kRequests));
    // The server must still be running after the burst, and then answer a normal call.
    ASSERT_TRUE(child_->running());
    auto r = client().Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}",
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The client ends its sending side right after each request; the answer must still arrive in full,
// followed by the server's close.
TEST_F(ServeTest, AnswersAClientThatHalfClosedAfterItsRequest) {
    struct Case {
        std::string request, status, body;
    };
    for (const auto& tc : std::vector<Case>{
             {head("GET /api/nothing HTTP/1.1"), "404", "no such endpoint"},
             {head("POST /api/invoke/app_info HTTP/1.1", auth_line() + "Content-Length: 2\r\n") +
                  "{}",
              "200", "\"mode\":\"serve\""},
             {head("POST /api/invoke/test_sleep HTTP/1.1", auth_line() + "Content-Length: 10\r\n") +
                  R"({"ms":300})",
              "200", "true"},
         }) {
        RawConn conn(port_);
        ASSERT_TRUE(conn.connected());
        conn.send(tc.request);
        // Half-close: the server reads end-of-stream after the request, but the connection can
        // still carry the answer.
        conn.shut_write();
        // The answer comes whole, and then the end of the connection.
        std::string got;
        // True only if the server closes within 10 s, which also proves the answer was not left
        // hanging.
        EXPECT_TRUE(conn.read_to_end(got, 10s)) << tc.request << got;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + tc.status + " ")) << got;
        EXPECT_NE(got.find(tc.body), std::string::npos) << got;
    }
}

TEST_F(ServeTest, OnlyAGetOpensAnEventStream) {
    std::string target = "/api/events?token=" + token_;
    // Each method is refused with 405 and an Allow header, and none of them opens a stream.
    for (const char* method : {"HEAD", "OPTIONS", "POST", "DELETE"}) {
        RawConn conn(port_);
        // Content-Length 0 frames the POST and DELETE without a body.
        conn.send(head(std::string(method) + " " + target + " HTTP/1.1", "Content-Length: 0\r\n"));
        std::string got;
        EXPECT_TRUE(conn.read_until(got, "\r\n\r\n", 10s)) << method;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 405 ")) << method << ": " << got;
        EXPECT_NE(got.find("Allow: GET"), std::string::npos) << method << ": " << got;
        EXPECT_EQ(got.find("text/event-stream"), std::string::npos) << method << ": " << got;
    }
    // None of them took a slot: all sixteen streams still open.
    std::vector<std::unique_ptr<RawConn>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<RawConn>(port_));
        streams.back()->send(head("GET " + target + " HTTP/1.1"));
        std::string got;
        // Each GET must receive ": connected" before the next one opens.
        EXPECT_TRUE(streams.back()->read_until(got, ": connected", 10s)) << i << ": " << got;
    }
    // A seventeenth GET gets 503, so the sixteen stream places were all free before the GETs and
    // are now all taken.
    RawConn extra(port_);
    extra.send(head("GET " + target + " HTTP/1.1"));
    std::string got;
    EXPECT_TRUE(extra.read_until(got, "\r\n\r\n", 10s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
}

// Four 16 MiB uploads, announced and dripping, must not delay small calls; a fifth large body is
// refused at once.
TEST_F(ServeTest, DrippingUploadsLeaveSmallCallsAnswering) {
    // Four callers with the token announce 16 MB each and send a byte a second.
    constexpr int kDrippers = 4;
    std::vector<std::unique_ptr<RawConn>> drippers;
    for (int i = 0; i < kDrippers; ++i) {
        drippers.push_back(std::make_unique<RawConn>(port_));
        drippers.back()->send(
            head("POST /api/invoke/get_config HTTP/1.1",
                 auth_line() + "Content-Length: " + std::to_string(16 << 20) + "\r\n"));
    }
    std::atomic<bool> done{false};
    // One byte on every connection per second, in 100 ms sleeps, so done stops the thread
    // promptly.
    std::thread dripper([&] {
        while (!done) {
            for (auto& d : drippers) d->send("{");
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // Lets the heads be read and the first drips arrive before timing starts.
    std::this_thread::sleep_for(1500ms);
    auto c = client();
    double worst = 0;
    // Five small calls 300 ms apart; the slowest time is reported.
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}",
                        "application/json");
        worst = std::max(worst, ms_since(t0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        std::this_thread::sleep_for(300ms);
    }
    // A fifth large body finds the budget taken and is told so before it sends a byte of it.
    RawConn big(port_);
    // 1 << 20 bytes announced, none sent: a 503 answer must come from the head alone.
    big.send(head("POST /api/invoke/get_config HTTP/1.1",
                  auth_line() + "Content-Length: " + std::to_string(1 << 20) + "\r\n"));
    std::string got;
    EXPECT_TRUE(big.read_until(got, "\r\n\r\n", 10s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    done = true;
    dripper.join();
    std::printf("[figures] %d dripping 16 MB uploads: slowest of 5 small calls %.1f ms\n",
                kDrippers, worst);
}

TEST_F(ServeTest, UnreadEventStreamsStayBoundedDuringLargeSearches) {
#if defined(VELTRIN_TEST_ASAN) || defined(VELTRIN_TEST_TSAN)
    // Memory is judged with the real allocator only, and the sanitizers make these searches
    // minutes long; the queues' rules are checked under them by the EventHub unit tests.
    GTEST_SKIP() << "memory figures need the optimised build";
#endif
    // 5000 releases and eight searches per round; each search answer can run to megabytes.
    constexpr int kReleases = 5000, kSearches = 8;
    // Many quick indexers and a slow one: while it is awaited, the page is sent every result so
    // far, megabytes in each event.
    veltrin::fake::FakeProwlarr prowlarr;
    // Loads the fake with kReleases releases for the "bulk" query.
    veltrin::fake::load_bulk(prowlarr, kReleases);
    veltrin::fake::Indexer slow;
    slow.name = "Slow";
    slow.match_any_query = true;
    // The slow indexer answers any query after a 500 ms delay.
    slow.releases = {
        veltrin::fake::make_release("Slow.Show.S01E01.1080p.WEB-DL", 1'000'000'000, 5, "", {5000})};
    slow.fault.delay = 500ms;
    prowlarr.add_indexer(std::move(slow));
    auto c = client();
    c.set_read_timeout(120, 0);
    // Points the server at the fake Prowlarr and its API key.
    json cfg = {
        {"config", {{"prowlarrUrl", prowlarr.url()}, {"prowlarrApiKey", prowlarr.api_key()}}}};
    auto set = c.Post("/api/invoke/set_config", {{"Authorization", bearer()}}, cfg.dump(),
                      "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    std::size_t largest = 0;
    // Each search has its own searchId, built from the round name and its index.
    auto searches = [&](const std::string& round) {
        for (int i = 0; i < kSearches; ++i) {
            json args = {
                {"query", "bulk"}, {"kind", "all"}, {"searchId", round + std::to_string(i)}};
            auto r = c.Post("/api/invoke/search", {{"Authorization", bearer()}}, args.dump(),
                            "application/json");
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
            largest = std::max(largest, r->body.size());
        }
    };
    double start = rss_mib(child_->pid());
    // The same searches once without streams: what the searches themselves hold is then known.
    searches("warm");
    double before = rss_mib(child_->pid());

    constexpr int kStreams = 16;
    std::vector<std::unique_ptr<RawConn>> streams;
    // Sixteen streams are opened and never read, so the events meant for them cannot leave the
    // server.
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<RawConn>(port_));
        ASSERT_TRUE(streams.back()->connected());
        streams.back()->send(head("GET /api/events?token=" + token_ + " HTTP/1.1"));
    }
    // The peak is measured from the after-warm-up baseline, through the second round.
    PeakMemory sampler(child_->pid(), before);
    searches("live");
    double during = rss_mib(child_->pid());

    // A stream that fell behind was told so before it ended.
    std::string tail = streams.front()->read_all(5s);
    EXPECT_NE(tail.find("\"name\":\"events-dropped\""), std::string::npos)
        << tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 300));
    // Closing the streams must give back what their unsent events held.
    streams.clear();
    std::this_thread::sleep_for(3s);
    double peak = sampler.stop();
    double after = rss_mib(child_->pid());
    std::printf(
        "[figures] %d unread event streams, %d searches of %d results (answers up to %.1f MB): "
        "memory %.0f MiB at start, %.0f MiB after the same searches without streams, %.0f MiB at "
        "the peak with streams, %.0f MiB after the searches, %.0f MiB after the streams closed\n",
        kStreams, kSearches, kReleases, static_cast<double>(largest) / 1e6, start, before, peak,
        during, after);
    // The streams may hold 16 MB of unsent events between them (they share the frames), and
    // give it back when they close. Unbounded queues took gigabytes here.
    EXPECT_LT(peak - before, 64.0);
    EXPECT_LT(after - before, 32.0);
    auto r =
        c.Post("/api/invoke/get_config", {{"Authorization", bearer()}}, "{}", "application/json");
    // The server still answers normally afterwards.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The same program with room for two connections.
class ServeCapTest : public ServeTest {
  protected:
    // SetUp merges this into the environment, so the server starts with room for two connections.
    std::map<std::string, std::string> extra_env() const override {
        return {{"VELTRIN_SERVE_MAX_CONNECTIONS", "2"}};
    }
};

// Two 1.5 s sleeps take both places, then four 1 ms calls connect and must wait their turn rather
// than be refused.
TEST_F(ServeCapTest, ABurstPastTheConnectionCapWaitsAndIsAnswered) {
    // Two long calls fill the cap; four more callers send their whole request at once.
    constexpr int kCallers = 6;
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kCallers; ++i) {
        conns.push_back(std::make_unique<RawConn>(port_));
        ASSERT_TRUE(conns.back()->connected()) << i;
        // The first two callers hold their places for 1500 ms; the rest need only 1 ms.
        std::string body = i < 2 ? R"({"ms":1500})" : R"({"ms":1})";
        // Connection: close makes the server end each connection after its answer, which is what
        // lets read_all below return.
        ASSERT_TRUE(conns.back()->send(head("POST /api/invoke/test_sleep HTTP/1.1",
                                            auth_line() + "Connection: close\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n") +
                                       body))
            << i;
        // A pause after the second caller, so the two long calls hold both places before the other
        // four connect.
        if (i == 1) std::this_thread::sleep_for(300ms);
    }
    // Every one is answered once a place frees; none is reset.
    for (int i = 0; i < kCallers; ++i) {
        // Up to 20 s each: enough for the long calls to end and the waiting callers to be served.
        std::string got = conns[i]->read_all(20s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << i << ": " << got;
        // The sleep command's body "true" must end each answer.
        EXPECT_TRUE(got.ends_with("true")) << i << ": " << got;
    }
}

}  // namespace
