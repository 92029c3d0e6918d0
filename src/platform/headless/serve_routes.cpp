/*
 * Decides from the request head alone what each request gets. on_head checks Host against the
 * policy, then any Origin, and then routes the request to one of three places: the command
 * endpoint (bearer token, then the body is read), the event stream (token in the query) or the
 * embedded front end. Only invoke requests get read_body, so on_request can take the command name
 * from the path without checking again. Commands run on the task pool through pool_invoker. Assets
 * are gzipped on demand and cached in gzipped_, which only the server thread touches.
 */
#include "platform/headless/serve_routes.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>

#include "core/base/runtime.h"
#include "core/base/text.h"
#include "core/kernel/app.h"
#include "core/kernel/commands.h"
#include "platform/assets.h"

namespace veltrin::platform {

namespace {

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

// Only letters, digits and underscores, and never empty. "/api/invoke/foo-bar" or "/api/invoke/"
// fail here and then get 404 as /api paths.
bool is_command_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

bool is_text_type(std::string_view mime) {
    // Used only to choose which assets may be gzipped. It matches substrings, so
    // "application/json" and "image/svg+xml" both count.
    return mime.starts_with("text/") || mime.find("javascript") != std::string_view::npos ||
           mime.find("json") != std::string_view::npos ||
           mime.find("svg") != std::string_view::npos;
}

constexpr std::string_view kInvoke = "/api/invoke/";

}  // namespace

bool equal_constant_time(std::string_view a, std::string_view b) {
    // A length mismatch sets diff before the loop. The loop still runs over the longer length,
    // padding with zeros, so "ab" against "abc" takes three rounds and fails.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    // An empty a never matches, even against an empty b, so an empty token or header value is
    // never accepted.
    return diff == 0 && !a.empty();
}

// Lower-cases the bound address and strips an IPv6 literal's brackets, so "[::1]" and "::1"
// compare the same against parsed Host names.
HostPolicy::HostPolicy(std::string bound, int port) : bound_(ascii_lower(bound)), port_(port) {
    if (bound_.starts_with('[') && bound_.ends_with(']'))
        bound_ = bound_.substr(1, bound_.size() - 2);
}

bool HostPolicy::allows(const HostPort& a) const {
    // The port must match exactly. run_serve first builds the policy with port 0 and replaces it
    // once the listener's port is known.
    if (a.port != port_) return false;
    if (a.host == bound_) return true;
    if (is_loopback(bound_))
        return a.host == "localhost" || a.host == "127.0.0.1" || a.host == "::1";
    // When bound to all addresses, any DNS name other than localhost is refused, while any address
    // literal passes.
    if (bound_ == "0.0.0.0" || bound_ == "::")
        return a.host == "localhost" || is_ip_literal(a.host);
    return false;
}

http::Response error_response(int status, const std::string& text) {
    http::Response r;
    r.status = status;
    r.body = error_json(AppError::other(text));
    return r;
}

ServeRoutes::ServeRoutes(std::string token, HostPolicy policy, std::shared_ptr<EventHub> hub,
                         InvokeCommand invoke)
    : token_(std::move(token)),
      policy_(std::move(policy)),
      hub_(std::move(hub)),
      invoke_(std::move(invoke)) {}

http::Decision ServeRoutes::on_head(const http::Request& req) {
    using D = http::Decision;
    // Host is checked first, so even assets and the event stream are refused to requests addressed
    // elsewhere. A missing or unparsable Host header gets the same 403.
    const std::string* host_text = req.header("host");
    auto host = host_text ? parse_host_port(*host_text, 80) : std::nullopt;
    if (!host || !policy_.allows(*host))
        return D::answer_with(
            error_response(403, "this server only answers requests addressed to itself"));
    // A request without Origin passes. One with Origin must name this server over http, with the
    // same host and port as Host and a parsed path of exactly "/".
    if (const std::string* origin = req.header("origin")) {
        auto own = parse_url(*origin);
        if (!own || own->scheme != "http" || own->path_and_query != "/" ||
            own->host != host->host || own->port != host->port)
            return D::answer_with(error_response(403, "requests from other sites are refused"));
    }

    // Only a POST to /api/invoke/<name> with a well-formed name reads a body, and only after the
    // bearer token matches. Every other route is answered from the head.
    if (req.method == "POST" && req.path.starts_with(kInvoke) &&
        is_command_name(std::string_view(req.path).substr(kInvoke.size()))) {
        const std::string* auth = req.header("authorization");
        constexpr std::string_view kBearer = "Bearer ";
        // The scheme prefix is matched case-sensitively, so "bearer " gets 401.
        if (!auth || !auth->starts_with(kBearer) ||
            !equal_constant_time(std::string_view(*auth).substr(kBearer.size()), token_))
            return D::answer_with(error_response(401, "missing or wrong access token"));
        return D::read_body();
    }
    if (req.path == "/api/events") {
        // Only a GET opens a stream: HEAD, OPTIONS and the rest take no stream slot.
        if (req.method == "GET") return open_events(req);
        auto r = error_response(405, "the event stream is opened with GET");
        r.headers.emplace_back("Allow", "GET");
        return D::answer_with(std::move(r));
    }
    // HEAD is served by asset like GET. Any other method, and any /api path not matched above,
    // gets 404.
    bool get = req.method == "GET" || req.method == "HEAD";
    if (!get || req.path == "/api" || req.path.starts_with("/api/"))
        return D::answer_with(error_response(404, "no such endpoint"));
    return D::answer_with(asset(req));
}

void ServeRoutes::on_request(http::Request req, http::Reply reply) {
    // The path starts with kInvoke here because on_head chose read_body only for such paths.
    invoke_(req.path.substr(kInvoke.size()), std::move(req.body), std::move(reply));
}

http::Decision ServeRoutes::open_events(const http::Request& req) {
    auto given = req.query_param("token");
    if (!given || !equal_constant_time(*given, token_))
        return http::Decision::answer_with(error_response(401, "missing or wrong access token"));
    auto stream = hub_->open();
    // When the hub gives no stream, the answer is 503 and no stream is opened.
    if (!stream)
        return http::Decision::answer_with(error_response(503, "too many event streams are open"));
    http::Stream s;
    s.head.content_type = "text/event-stream";
    s.head.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
    // Without events, a comment line keeps the stream alive and notices a gone reader.
    s.keepalive = ": ping\n\n";
    // The flag is shared so that every copy of the std::function holding pull sees the first call
    // as done.
    auto first = std::make_shared<bool>(true);
    s.pull = [hub = hub_, stream, first](std::size_t max) -> std::optional<std::string> {
        // The first pull sends a comment line at once, so the client sees the stream open before
        // any event arrives.
        if (*first) {
            *first = false;
            return std::string(": connected\n\n");
        }
        // Whatever hub->take returns is handed on as is, nullopt included, which ends the stream.
        return hub->take(stream, max);
    };
    // Gives the hub its stream back when the connection ends, however it ends.
    s.closed = [hub = hub_, stream] { hub->release(stream); };
    return http::Decision::open_stream(std::move(s));
}

// The front end is public code: no token needed. Unknown paths get index.html (client routes).
http::Response ServeRoutes::asset(const http::Request& req) {
    auto found = assets::find(req.path);
    // An unknown path falls back to index.html, so client routes load the front end.
    if (!found) found = assets::find("/index.html");
    if (!found) return error_response(404, "the front end is missing from this build");
    std::string_view path = found->path;
    std::string_view mime = assets::mime_type(path);
    http::Response res;
    res.content_type = std::string(mime);
    res.headers = {{"X-Content-Type-Options", "nosniff"},
                   {"Cache-Control", path == "/index.html" ? "no-cache" : "max-age=3600"}};
    std::string_view data(reinterpret_cast<const char*>(found->data), found->size);
    // Files under 1024 bytes and non-text types go out as stored. Vary is added whenever a file
    // could be gzipped, even for clients that refuse gzip.
    if (is_text_type(mime) && data.size() >= 1024) {
        res.headers.emplace_back("Vary", "Accept-Encoding");
        if (req.accepts_gzip()) {
            // Each file is compressed once, on its first request.
            auto [it, fresh] = gzipped_.try_emplace(std::string(path));
            // A failed gzip is cached as an empty string, so it is never retried and the file goes
            // out as stored.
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

// A body from this size on is parsed and freed with the memory handed back to the system after.
constexpr std::size_t kLargeBody = 1 << 20;

// Commands run on the task pool, never on the server's thread: a long call never holds up a
// short one.
InvokeCommand pool_invoker(AppState& app, const CommandTable& commands) {
    // app and commands are captured by reference and must outlive every posted task, which runs
    // after this call returns.
    return [&app, &commands](std::string name, std::string body, http::Reply reply) {
        app.pool.post([&app, &commands, name = std::move(name), body = std::move(body),
                       reply = std::move(reply)]() mutable {
            std::optional<GiveBackMemory> give_back;
            if (body.size() >= kLargeBody) give_back.emplace();
            auto started = std::chrono::steady_clock::now();
            auto r = commands.invoke_text(app, name, std::string_view(body));
            std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            // The body's buffer is freed while give_back is still in place, before the reset on
            // the next line.
            std::string().swap(body);
            give_back.reset();
            http::Response res;
            if (r) {
                res.body = std::move(*r);
            } else {
                // A failed command answers 400 with its error JSON, and success keeps status 200.
                // Both are marked compressible.
                res.status = 400;
                res.body = error_json(r.error());
            }
            res.compressible = true;
            // When the answer left the core, for the browser's timing tools.
            res.headers.emplace_back("Server-Timing",
                                     fmt::format("command;dur={:.1f}", took.count()));
            reply(std::move(res));
        });
    };
}

}  // namespace veltrin::platform
