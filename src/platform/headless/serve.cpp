// `veltrin serve`: the core and the embedded front end over loopback HTTP, for a browser or a
// home server. Every call needs the token printed at start; Host and Origin are checked so that
// no other site (DNS rebinding, cross-site requests) can reach the commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "core/kernel/app.h"
#include "core/net/url.h"
#include "platform/assets.h"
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

// Server-sent events: every open stream gets its own bounded queue of ready frames.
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
        std::string frame = fmt::format("data: {{\"name\":{},\"payload\":{}}}\n\n",
                                        compact(OJson(clean_name)),
                                        payload_json.empty() ? "null" : payload_json);
        {
            std::lock_guard lk(mu_);
            for (auto& s : streams_) {
                if (s->frames.size() >= kMaxQueued) s->frames.pop_front();  // a stalled reader
                s->frames.push_back(frame);
            }
        }
        cv_.notify_all();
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

    // The frames queued for s, waiting up to `wait` for one; nullopt once the hub is closed.
    std::optional<std::string> next(const std::shared_ptr<Stream>& s, Millis wait) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, wait, [&] { return closed_ || !s->frames.empty(); });
        if (closed_) return std::nullopt;
        std::string out;
        while (!s->frames.empty()) {
            out += s->frames.front();
            s->frames.pop_front();
        }
        return out;
    }

    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<std::shared_ptr<Stream>> streams_;
    bool closed_ = false;
};

// Every connection gets a thread of its own while it is open, so that an event stream or a call
// running for minutes never holds up another: threads are made when all are busy and kept until
// the server stops. The limit leaves room for every event stream the hub allows and many calls
// besides; past it, a new connection waits for a thread to come free.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    static constexpr std::size_t kMaxCalls = 112;
    static constexpr std::size_t kMaxThreads = EventHub::kMaxStreams + kMaxCalls;

    void enqueue(std::function<void()> fn) override { pool_.post(std::move(fn)); }
    void shutdown() override { pool_.shutdown(); }

  private:
    TaskPool pool_{4, kMaxThreads};
};

std::string random_token() {
    unsigned char buf[32];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : buf) hex += fmt::format("{:02x}", b);
    return hex;
}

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

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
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
    HostPolicy(std::string bound, int port) : bound_(lower(bound)), port_(port) {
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

void send_json_error(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(compact(OJson{{"error", text}}), "application/json");
}

// Self-pipe: the signal handler only writes a byte; a thread does the stopping.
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
    const std::string token = random_token();
    if (token.empty()) {
        diag("serve: could not read random bytes for the access token");
        return 1;
    }
    auto hub = std::dynamic_pointer_cast<EventHub>(app.services.events);
    if (!hub) {
        diag("serve: the application state was not built for serving");
        return 1;
    }

    httplib::Server svr;
    svr.new_task_queue = [] { return new ConnectionThreads(); };
    svr.set_payload_max_length(16 * 1024 * 1024);

    // The library listens with a backlog of 5: a page opening its streams and calls at once
    // would see connection attempts dropped and retried a second later. Listen again deeper.
    int listening = -1;
    svr.set_socket_options([&listening](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        listening = sock;
    });
    int port = opts.port == 0 ? svr.bind_to_any_port(opts.host)
                              : (svr.bind_to_port(opts.host, opts.port) ? opts.port : -1);
    if (port <= 0) {
        diag(fmt::format("serve: could not listen on {}:{}", opts.host, opts.port));
        return 1;
    }
    if (listening >= 0) ::listen(listening, 128);
    HostPolicy policy(opts.host, port);

    svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        auto host = parse_host_port(req.get_header_value("Host"), 80);
        if (!host || !policy.allows(*host)) {
            send_json_error(res, 403, "this server only answers requests addressed to itself");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            auto own = parse_url(origin);
            if (!own || own->scheme != "http" || own->path_and_query != "/" ||
                own->host != host->host || own->port != host->port) {
                send_json_error(res, 403, "requests from other sites are refused");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.Post(
        R"(/api/invoke/([A-Za-z0-9_]+))", [&](const httplib::Request& req, httplib::Response& res) {
            std::string auth = req.get_header_value("Authorization");
            constexpr std::string_view kBearer = "Bearer ";
            if (!auth.starts_with(kBearer) ||
                !equal_constant_time(auth.substr(kBearer.size()), token)) {
                send_json_error(res, 401, "missing or wrong access token");
                return;
            }
            std::promise<Result<std::string>> done;
            auto outcome = done.get_future();
            commands.invoke_async(app, req.matches[1].str(), req.body,
                                  [&done](Result<std::string> r) { done.set_value(std::move(r)); });
            auto r = outcome.get();
            if (!r) {
                send_json_error(res, 400, r.error().message());
                return;
            }
            res.status = 200;
            res.set_content(std::move(*r), "application/json");
        });

    svr.Get("/api/events", [&](const httplib::Request& req, httplib::Response& res) {
        if (!equal_constant_time(req.get_param_value("token"), token)) {
            send_json_error(res, 401, "missing or wrong access token");
            return;
        }
        auto stream = hub->open();
        if (!stream) {
            send_json_error(res, 503, "too many event streams are open");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, stream, first](std::size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    static constexpr std::string_view hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                auto frames = hub->next(stream, Millis(15'000));
                if (!frames) {
                    sink.done();
                    return true;
                }
                // Without events, a comment line keeps the stream alive and notices a gone reader.
                std::string out = frames->empty() ? std::string(": ping\n\n") : std::move(*frames);
                return sink.is_writable() && sink.write(out.data(), out.size());
            },
            [hub, stream](bool) { hub->release(stream); });
    });

    svr.Get(R"(/api(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
        send_json_error(res, 404, "no such endpoint");
    });

    // The front end is public code: no token needed. Unknown paths get index.html (client routes).
    svr.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        auto asset = assets::find(req.path);
        if (!asset) asset = assets::find("/index.html");
        if (!asset) {
            send_json_error(res, 404, "the front end is missing from this build");
            return;
        }
        std::string_view path = asset->path;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", path == "/index.html" ? "no-cache" : "max-age=3600");
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size,
                        std::string(assets::mime_type(path)).c_str());
    });

    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        diag("serve: could not set up signal handling");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::mutex stop_mu;
    std::condition_variable stop_cv;
    bool listen_returned = false;
    std::thread stopper([&] {
        char c;
        while (read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (c == 2) return;  // the server ended by itself
        diag("serve: stopping");
        app.shutdown.cancel();
        hub->close();
        svr.stop();
        // Commands still in flight are not awaited: the database keeps what was committed.
        std::unique_lock lk(stop_mu);
        if (!stop_cv.wait_for(lk, std::chrono::seconds(3), [&] { return listen_returned; })) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    });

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

    bool ok = svr.listen_after_bind();
    {
        std::lock_guard lk(stop_mu);
        listen_returned = true;
    }
    stop_cv.notify_all();
    if (!app.shutdown.cancelled()) {
        char c = 2;
        (void)!write(g_signal_pipe[1], &c, 1);
    }
    stopper.join();
    std::fflush(nullptr);
    // Background work in flight is not awaited.
    std::_Exit(ok ? 0 : 1);
}

}  // namespace veltrin::platform
