// `veltrin serve`: the core and the embedded front end over loopback HTTP, for a browser or a
// home server. Every call needs the token printed at start (kept in the data folder, so that a
// bookmark outlives restarts); Host and Origin are checked so that
// no other site (DNS rebinding, cross-site requests) can reach the commands. HTTP is
// libmicrohttpd's (http_server.h): a connection that idles or drips bytes never holds a thread, and
// the token and limits are checked before a body is read. The routes are in serve_routes.h.
#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/text.h"
#include "core/kernel/app.h"
#include "core/kernel/data_folder.h"
#include "platform/headless/event_hub.h"
#include "platform/headless/http_server.h"
#include "platform/headless/serve_routes.h"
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

#ifdef _WIN32
// Ctrl+C, Ctrl+Break or the console closing: the handler runs on a thread of its own, and
// stop() may be called from any thread.
http::Server* g_server = nullptr;

BOOL WINAPI on_console_stop(DWORD) {
    if (!g_server) return FALSE;
    diag("serve: stopping");
    g_server->stop();
    return TRUE;
}

bool stop_on_signals(http::Server& server) {
    g_server = &server;
    return SetConsoleCtrlHandler(on_console_stop, TRUE) != 0;
}
#else
// Self-pipe: the signal handler only writes a byte; the server's loop does the stopping.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    char c = 1;
    (void)!write(g_signal_pipe[1], &c, 1);
}

bool stop_on_signals(http::Server& server) {
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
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
    return true;
}
#endif

}  // namespace

Services headless_services(const std::filesystem::path& data_dir) {
    Services s;
    s.secrets = std::make_shared<FileSecretStore>(data_dir / kSecretsFile);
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

    // The Host policy needs the bound port: the routes learn it before the server starts.
    ServeRoutes routes(token, HostPolicy(opts.host, 0), hub, pool_invoker(app, commands));
    http::Limits limits;
    if (test_hooks_enabled()) {
        // Tests reach the connection cap with a handful of sockets.
        if (const char* cap = std::getenv("VELTRIN_SERVE_MAX_CONNECTIONS"))
            limits.max_connections =
                std::clamp<std::size_t>(std::strtoul(cap, nullptr, 10), 1, 512);
    }
    http::Server server(routes, limits);
    auto [port, listen_error] = server.listen(opts.host, opts.port);
    if (port <= 0) {
        diag(fmt::format("serve: could not listen on {}:{}: {}", opts.host, opts.port,
                         listen_error));
        return 1;
    }
    routes.set_policy(HostPolicy(opts.host, port));
    hub->on_event([&server] { server.wake(); });

    if (!stop_on_signals(server)) {
        diag("serve: could not set up signal handling");
        return 1;
    }

    if (auto failed = server.start(); !failed.empty()) {
        diag(fmt::format("serve: {}", failed));
        return 1;
    }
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
