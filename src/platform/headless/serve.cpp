// `veltrin serve`: the core and the embedded front end over loopback HTTP, for a browser or a
// home server. Every call needs the token printed at start (kept in the data folder, so that a
// bookmark outlives restarts); Host and Origin are checked so that
// no other site (DNS rebinding, cross-site requests) can reach the commands. The server is our own
// event loop (http_server.h): a connection that idles or drips bytes never holds a thread, and the
// token and limits are checked before a body is read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "core/base/text.h"
#include "core/kernel/app.h"
#include "core/net/url.h"
#include "platform/assets.h"
#include "platform/headless/http_server.h"
#include "platform/headless/serve_token.h"
#include "platform/shell.h"

namespace veltrin::platform {

namespace {

class LogNotifier : public Notifier {
  public:
    void notify(const std::string& title, const std::string& body) override {
        diag(fmt::format("notification: {} — {}", title, body));
    }
};

class NoAutostart : public Autostart {
  public:
    Result<bool> enabled() override { return false; }
    Status set(bool) override { return fail(AppError::other("not available in serve mode")); }
};

// Server-sent events: every open stream gets its own bounded queue of ready frames, which the
// server's loop takes when it is woken.
class EventHub : public EventSink {
  public:
    static constexpr std::size_t kMaxQueued = 1000;
    static constexpr std::size_t kMaxStreams = 16;

    struct Stream {
        std::deque<std::string> frames;
    };

    void emit(const std::string& name, const std::string& payload_json) override {
        std::string clean_name = name;
        std::replace_if(
            clean_name.begin(), clean_name.end(), [](char c) { return c == '\n' || c == '\r'; },
            ' ');
        // One unnamed message per event, so that a page can take every name from one handler.
        std::string frame =
            fmt::format("data: {{\"name\":{},\"payload\":{}}}\n\n", compact(OJson(clean_name)),
                        payload_json.empty() ? "null" : payload_json);
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            for (auto& s : streams_) {
                if (s->frames.size() >= kMaxQueued) s->frames.pop_front();  // a stalled reader
                s->frames.push_back(frame);
            }
            wake = wake_;
        }
        if (wake) wake();
    }

    // Called (from any thread) after every event.
    void on_event(std::function<void()> wake) {
        std::lock_guard lk(mu_);
        wake_ = std::move(wake);
    }

    std::shared_ptr<Stream> open() {
        std::lock_guard lk(mu_);
        if (closed_ || streams_.size() >= kMaxStreams) return nullptr;
        auto s = std::make_shared<Stream>();
        streams_.push_back(s);
        return s;
    }

    void release(const std::shared_ptr<Stream>& s) {
        std::lock_guard lk(mu_);
        streams_.remove(s);
    }

    // The frames queued for s ("" when none); nullopt once the hub is closed.
    std::optional<std::string> take(const std::shared_ptr<Stream>& s) {
        std::lock_guard lk(mu_);
        if (closed_) return std::nullopt;
        std::string out;
        while (!s->frames.empty()) {
            out += s->frames.front();
            s->frames.pop_front();
        }
        return out;
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
    }

  private:
    std::mutex mu_;
    std::list<std::shared_ptr<Stream>> streams_;
    std::function<void()> wake_;
    bool closed_ = false;
};

// Compares without an early exit, so the time taken says nothing about the token.
bool equal_constant_time(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0 && !a.empty();
}

bool is_ip_literal(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool is_loopback(const std::string& name) {
    if (name == "localhost" || name == "::1") return true;
    in_addr a{};
    return inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Which Host headers reach this server: the bound address itself; the loopback names when bound
// to loopback; any address literal (never a DNS name, which could be rebound) when bound to all.
class HostPolicy {
  public:
    HostPolicy(std::string bound, int port) : bound_(ascii_lower(bound)), port_(port) {
        if (bound_.starts_with('[') && bound_.ends_with(']'))
            bound_ = bound_.substr(1, bound_.size() - 2);
    }

    bool allows(const HostPort& a) const {
        if (a.port != port_) return false;
        if (a.host == bound_) return true;
        if (is_loopback(bound_))
            return a.host == "localhost" || a.host == "127.0.0.1" || a.host == "::1";
        if (bound_ == "0.0.0.0" || bound_ == "::")
            return a.host == "localhost" || is_ip_literal(a.host);
        return false;
    }

  private:
    std::string bound_;
    int port_;
};

http::Response json_error(int status, const std::string& text) {
    http::Response r;
    r.status = status;
    r.body = compact(OJson{{"error", text}});
    return r;
}

bool is_command_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool is_text_type(std::string_view mime) {
    return mime.starts_with("text/") || mime.find("javascript") != std::string_view::npos ||
           mime.find("json") != std::string_view::npos ||
           mime.find("svg") != std::string_view::npos;
}

// A body from this size on is parsed and freed with the memory handed back to the system after.
constexpr std::size_t kLargeBody = 1 << 20;

// The routes: every check that needs only the request head (Host, Origin, token, size) is made
// before any body is read.
class ServeHandler : public http::Handler {
  public:
    ServeHandler(AppState& app, const CommandTable& commands, std::string token, HostPolicy policy,
                 std::shared_ptr<EventHub> hub)
        : app_(app),
          commands_(commands),
          token_(std::move(token)),
          policy_(std::move(policy)),
          hub_(std::move(hub)) {}

    void set_policy(HostPolicy policy) { policy_ = std::move(policy); }

    http::Decision on_head(const http::Request& req) override {
        using D = http::Decision;
        const std::string* host_text = req.header("host");
        auto host = host_text ? parse_host_port(*host_text, 80) : std::nullopt;
        if (!host || !policy_.allows(*host))
            return D::answer_with(
                json_error(403, "this server only answers requests addressed to itself"));
        if (const std::string* origin = req.header("origin")) {
            auto own = parse_url(*origin);
            if (!own || own->scheme != "http" || own->path_and_query != "/" ||
                own->host != host->host || own->port != host->port)
                return D::answer_with(json_error(403, "requests from other sites are refused"));
        }

        constexpr std::string_view kInvoke = "/api/invoke/";
        if (req.method == "POST" && req.path.starts_with(kInvoke) &&
            is_command_name(std::string_view(req.path).substr(kInvoke.size()))) {
            const std::string* auth = req.header("authorization");
            constexpr std::string_view kBearer = "Bearer ";
            if (!auth || !auth->starts_with(kBearer) ||
                !equal_constant_time(std::string_view(*auth).substr(kBearer.size()), token_))
                return D::answer_with(json_error(401, "missing or wrong access token"));
            return D::read_body();
        }
        bool get = req.method == "GET" || req.method == "HEAD";
        if (get && req.path == "/api/events") return open_events(req);
        if (!get || req.path == "/api" || req.path.starts_with("/api/"))
            return D::answer_with(json_error(404, "no such endpoint"));
        return D::answer_with(asset(req));
    }

    void on_request(http::Request req, http::Reply reply) override {
        std::string name = req.path.substr(std::string_view("/api/invoke/").size());
        app_.pool.post([this, name = std::move(name), body = std::move(req.body),
                        reply = std::move(reply)]() mutable {
            std::optional<GiveBackMemory> give_back;
            if (body.size() >= kLargeBody) give_back.emplace();
            auto started = std::chrono::steady_clock::now();
            auto r = commands_.invoke_text(app_, name, std::string_view(body));
            std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            std::string().swap(body);
            give_back.reset();
            http::Response res;
            if (r) {
                res.body = std::move(*r);
            } else {
                res = json_error(400, r.error().message());
            }
            res.compressible = true;
            // When the answer left the core, for the browser's timing tools.
            res.headers.emplace_back("Server-Timing",
                                     fmt::format("command;dur={:.1f}", took.count()));
            reply(std::move(res));
        });
    }

  private:
    http::Decision open_events(const http::Request& req) {
        auto given = req.query_param("token");
        if (!given || !equal_constant_time(*given, token_))
            return http::Decision::answer_with(json_error(401, "missing or wrong access token"));
        auto stream = hub_->open();
        if (!stream)
            return http::Decision::answer_with(json_error(503, "too many event streams are open"));
        http::Stream s;
        s.head.content_type = "text/event-stream";
        s.head.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
        // Without events, a comment line keeps the stream alive and notices a gone reader.
        s.keepalive = ": ping\n\n";
        auto first = std::make_shared<bool>(true);
        s.pull = [hub = hub_, stream, first]() -> std::optional<std::string> {
            if (*first) {
                *first = false;
                return std::string(": connected\n\n");
            }
            return hub->take(stream);
        };
        s.closed = [hub = hub_, stream] { hub->release(stream); };
        return http::Decision::open_stream(std::move(s));
    }

    // The front end is public code: no token needed. Unknown paths get index.html (client routes).
    http::Response asset(const http::Request& req) {
        auto found = assets::find(req.path);
        if (!found) found = assets::find("/index.html");
        if (!found) return json_error(404, "the front end is missing from this build");
        std::string_view path = found->path;
        std::string_view mime = assets::mime_type(path);
        http::Response res;
        res.content_type = std::string(mime);
        res.headers = {{"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", path == "/index.html" ? "no-cache" : "max-age=3600"}};
        std::string_view data(reinterpret_cast<const char*>(found->data), found->size);
        if (is_text_type(mime) && data.size() >= 1024) {
            res.headers.emplace_back("Vary", "Accept-Encoding");
            if (req.accepts_gzip()) {
                // Each file is compressed once, on its first request.
                auto [it, fresh] = gzipped_.try_emplace(std::string(path));
                if (fresh) it->second = http::gzip_fast(data).value_or(std::string());
                if (!it->second.empty() && it->second.size() < data.size()) {
                    res.headers.emplace_back("Content-Encoding", "gzip");
                    res.body = it->second;
                    return res;
                }
            }
        }
        res.body.assign(data);
        return res;
    }

    AppState& app_;
    const CommandTable& commands_;
    std::string token_;
    HostPolicy policy_;
    std::shared_ptr<EventHub> hub_;
    std::map<std::string, std::string> gzipped_;  // the loop thread's alone
};

// Self-pipe: the signal handler only writes a byte; the server's loop does the stopping.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    char c = 1;
    (void)!write(g_signal_pipe[1], &c, 1);
}

}  // namespace

Services headless_services(const std::filesystem::path& data_dir) {
    Services s;
    s.secrets = std::make_shared<FileSecretStore>(data_dir / "secrets.json");
    s.notifier = std::make_shared<LogNotifier>();
    s.autostart = std::make_shared<NoAutostart>();
    s.events = std::make_shared<EventHub>();
    return s;
}

int run_serve(AppState& app, const CommandTable& table, const ServeOptions& opts,
              const std::vector<Module>& modules) {
    CommandTable commands = table;
    if (test_hooks_enabled()) add_test_commands(commands);
    auto kept = serve_token(app.data_dir, opts.new_token);
    if (!kept) {
        diag(fmt::format("serve: {}", one_line(kept.error().message())));
        return 1;
    }
    const std::string token = std::move(*kept);
    if (opts.new_token)
        diag("serve: made a new access token; addresses with the old one no longer work");
    auto hub = std::dynamic_pointer_cast<EventHub>(app.services.events);
    if (!hub) {
        diag("serve: the application state was not built for serving");
        return 1;
    }

    // The Host policy needs the bound port: the handler learns it before the loop runs.
    ServeHandler handler(app, commands, token, HostPolicy(opts.host, 0), hub);
    http::Server server(handler);
    auto [port, listen_error] = server.listen(opts.host, opts.port);
    if (port <= 0) {
        diag(fmt::format("serve: could not listen on {}:{}: {}", opts.host, opts.port,
                         listen_error));
        return 1;
    }
    handler.set_policy(HostPolicy(opts.host, port));
    hub->on_event([&server] { server.wake(); });

    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        diag("serve: could not set up signal handling");
        return 1;
    }
    server.watch(g_signal_pipe[0], [&server] {
        char c = 0;
        ssize_t n = read(g_signal_pipe[0], &c, 1);
        if (n == 1) {
            diag("serve: stopping");
            server.stop();
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        diag(
            fmt::format("serve: the signal pipe failed ({}); SIGINT and SIGTERM no longer stop "
                        "the server",
                        n == 0 ? "closed" : std::strerror(errno)));
        return false;
    });
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    start_modules(app, modules);

    std::string shown_host = opts.host;
    if (shown_host == "0.0.0.0") shown_host = "127.0.0.1";
    if (shown_host == "::") shown_host = "::1";
    if (shown_host.find(':') != std::string::npos && !shown_host.starts_with('['))
        shown_host = "[" + shown_host + "]";
    std::printf("http://%s:%d/#token=%s\n", shown_host.c_str(), port, token.c_str());
    std::fflush(stdout);
    diag(fmt::format("serving the app on {}:{} (open the address printed on standard output)",
                     opts.host, port));

    server.run();
    app.shutdown.cancel();
    hub->close();
    std::fflush(nullptr);
    // Commands and background work in flight are not awaited: the database keeps what was
    // committed.
    std::_Exit(0);
}

}  // namespace veltrin::platform
