/*
 * Runs an HTTP/1.1 server on libmicrohttpd's own poll thread, plus an outer loop in run() that
 * polls a wake pipe and watched descriptors. access() routes each request through on_head, on_body
 * and on_complete, keeping per-request state in an Exchange and per-socket state in a Conn.
 * Handler replies may come from any thread and resume the suspended connection under resume_mu.
 * Event streams are callback responses that suspend when empty and are resumed by wake() or the
 * keepalive timer, while the outer loop enforces the head deadline, lingering shutdowns and
 * delayed memory trims.
 */
#include "platform/headless/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <malloc.h>
#include <microhttpd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/base/error.h"
#include "core/base/text.h"

namespace veltrin::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// Sockets as each system has them: on Windows a SOCKET handle, WSAPoll and closesocket, and a
// loopback connection in place of the wake-up pipe.
using Sock = MHD_socket;
#ifdef _WIN32
constexpr Sock kNoSock = INVALID_SOCKET;
// Zero makes the flag a no-op in the send calls shared with other systems.
constexpr int MSG_NOSIGNAL = 0;
constexpr int MSG_DONTWAIT = 0;  // the library's sockets are non-blocking already
constexpr int SHUT_WR = SD_SEND;
constexpr int SHUT_RDWR = SD_BOTH;
int poll_sockets(pollfd* fds, std::size_t n, int ms) {
    return WSAPoll(fds, static_cast<ULONG>(n), ms);
}
void close_socket(Sock s) { ::closesocket(s); }
bool retry_send() { return false; }
bool send_would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
std::string socket_error_text() { return "socket error " + std::to_string(WSAGetLastError()); }
// Made non-blocking after creation, matching the SOCK_NONBLOCK flag used elsewhere.
Sock open_socket(int family, int type, int protocol) {
    Sock s = ::socket(family, type, protocol);
    if (s == kNoSock) return s;
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return s;
}
// Two connected loopback sockets: what one is sent, the other reads.
bool wake_pair(Sock out[2]) {
    Sock l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (l == kNoSock) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // The address starts with port 0, so the system picks a free port, which getsockname reads
    // back for the connect.
    bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
              getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    Sock c = ok ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : kNoSock;
    ok = c != kNoSock && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The listener is closed whatever happened; only the accepted and the connecting ends are
    // kept.
    Sock r = ok ? ::accept(l, nullptr, nullptr) : kNoSock;
    ::closesocket(l);
    if (r == kNoSock) {
        if (c != kNoSock) ::closesocket(c);
        return false;
    }
    u_long on = 1;
    ioctlsocket(r, FIONBIO, &on);
    ioctlsocket(c, FIONBIO, &on);
    // out[0] is the read end and out[1] the write end, the same order pipe2 gives.
    out[0] = r;
    out[1] = c;
    return true;
}
// Winsock is counted per process; the server keeps it up while it lives.
struct SocketsUp {
    // Asks for Winsock 2.2; as Impl's first member it starts before and is torn down after every
    // socket use by the other members.
    SocketsUp() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~SocketsUp() { WSACleanup(); }
};
#else
constexpr Sock kNoSock = -1;
int poll_sockets(pollfd* fds, std::size_t n, int ms) {
    return ::poll(fds, static_cast<nfds_t>(n), ms);
}
void close_socket(Sock s) { ::close(s); }
bool retry_send() { return errno == EINTR; }
bool send_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string socket_error_text() { return std::strerror(errno); }
Sock open_socket(int family, int type, int protocol) {
    // SOCK_CLOEXEC keeps the socket out of processes started by this one.
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
// Non-blocking, so run() can drain it to empty and poke() never stalls on a full pipe.
bool wake_pair(Sock out[2]) { return pipe2(out, O_CLOEXEC | O_NONBLOCK) == 0; }
struct SocketsUp {};
#endif

// A response of at least this size (1 MiB) schedules a memory trim.
constexpr std::size_t kLargeBytes = 1 << 20;

// Whether a comma-separated header value lists token (parameters after ';' aside).
bool header_has_token(const std::string* value, std::string_view token) {
    if (!value) return false;
    std::string v = ascii_lower(*value);
    std::size_t at = 0;
    // Example: "gzip;q=1, br" splits into "gzip;q=1" and " br"; the parameter and spaces are cut,
    // so "gzip" matches. The value is lowered first, so the token must be given in lower case.
    while (at <= v.size()) {
        auto comma = v.find(',', at);
        std::string_view part =
            std::string_view(v).substr(at, comma == std::string::npos ? v.size() - at : comma - at);
        part = part.substr(0, part.find(';'));
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part == token) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// The state of one connection, kept for the head deadline.
struct Conn {
    MHD_Connection* mhd = nullptr;
    Sock fd = kNoSock;
    Clock::time_point waiting_since;  // for a request head
    bool in_request = false;
    // Set once a 408 was sent; any later head on the connection is refused.
    bool timed_out = false;
    std::optional<Clock::time_point> linger_until;  // refused mid-body: shut at this time
};

// One request between its head and its answer.
struct Exchange {
    Request req;
    bool gzip_ok = false;
    std::size_t announced = 0;  // Content-Length, when given
    std::size_t reserved = 0;   // of the large-body budget
    // Set once on_complete has passed the request to the handler.
    bool handed_on = false;
    bool large = false;
    bool refused = false;            // answered while its body came: the rest is dropped
    std::optional<Response> answer;  // set by the reply
};

// An open event stream.
struct StreamState {
    Stream stream;
    MHD_Connection* mhd = nullptr;
    // The next keepalive is due keepalive_every after this.
    Clock::time_point last_sent;
    bool suspended = false;  // guarded by Core::streams_mu
};

}  // namespace

// Holds the daemon and everything its callbacks share; callbacks get this as their closure and run
// on the library's thread, while handler replies and wake() may come from other threads.
struct Server::Impl {
    SocketsUp sockets_up;
    Handler& handler;
    Limits limits;
    // Set by listen(); left as kNoSock, the daemon runs without a listen socket and gets
    // connections through add_connection.
    Sock listen_fd = kNoSock;
    MHD_Daemon* daemon = nullptr;
    // Extra descriptors polled by run(); once a callback returns false, its descriptor stops being
    // polled.
    std::vector<std::pair<Sock, std::function<bool()>>> watched;
    // run() polls the read end [0]; poke() writes a byte to [1].
    Sock wake_pipe[2] = {kNoSock, kNoSock};
    std::atomic<bool> stopping{false};

    std::mutex conns_mu;
    std::unordered_set<Conn*> conns;

    // Suspended requests and streams are resumed under this lock, and never after the daemon
    // stopped.
    std::mutex resume_mu;
    // Cleared by shut_down: after that nothing is resumed, and a reply that arrives later is
    // dropped.
    bool alive = false;
    std::unordered_set<MHD_Connection*> waiting;  // requests out with the handler

    std::mutex streams_mu;
    std::unordered_set<StreamState*> streams;

    std::mutex budget_mu;
    // Sum of the bytes reserved by large bodies, kept within max_body_bytes_in_flight.
    std::size_t large_bytes = 0;

    // Set from any thread when a large body or answer passes; run() turns it into a trim about 200
    // ms later.
    std::atomic<bool> trim_due{false};
    std::optional<Clock::time_point> trim_at;

    Impl(Handler& h, Limits l) : handler(h), limits(l) {
        // If the pair cannot be made, both ends stay kNoSock and poke() does nothing; run() then
        // relies on its poll timeout.
        if (!wake_pair(wake_pipe)) wake_pipe[0] = wake_pipe[1] = kNoSock;
    }

    ~Impl() {
        shut_down();
        if (listen_fd != kNoSock && !daemon) close_socket(listen_fd);
        for (Sock fd : wake_pipe)
            if (fd != kNoSock) close_socket(fd);
    }

    // The order matters: waiting requests are resumed with alive cleared, so their replies are
    // dropped and on_complete ends them; quiescing stops new connections; suspended streams are
    // resumed so the stop can close them; only then does the daemon stop.
    void shut_down() {
        if (!daemon) return;
        {
            // Every suspended connection is resumed once more; with alive false it then closes.
            std::lock_guard lk(resume_mu);
            alive = false;
            for (auto* c : waiting) MHD_resume_connection(c);
            waiting.clear();
        }
        MHD_quiesce_daemon(daemon);
        {
            std::lock_guard lk(streams_mu);
            for (auto* s : streams)
                if (s->suspended) {
                    s->suspended = false;
                    MHD_resume_connection(s->mhd);
                }
        }
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }

    // Wakes run() from any thread; a write that fails on a full pipe is ignored, since the unread
    // bytes already wake the loop.
    void poke() {
        if (wake_pipe[1] != kNoSock) {
            char c = 1;
#ifdef _WIN32
            (void)::send(wake_pipe[1], &c, 1, 0);
#else
            (void)!::write(wake_pipe[1], &c, 1);
#endif
        }
    }

    // Example: with a 64 MiB in-flight cap and 60 MiB reserved, a 5 MiB body is refused, while a 4
    // MiB one brings the total to exactly 64 MiB.
    bool reserve(std::size_t n) {
        std::lock_guard lk(budget_mu);
        if (large_bytes + n > limits.max_body_bytes_in_flight) return false;
        large_bytes += n;
        return true;
    }
    void release(std::size_t n) {
        std::lock_guard lk(budget_mu);
        // Clamped, so giving back more than is reserved leaves zero.
        large_bytes -= std::min(n, large_bytes);
    }

    // ---- answers ----

    static void add_headers(MHD_Response* res, const Response& r) {
        if (!r.content_type.empty())
            MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
        for (const auto& [k, v] : r.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
    }

    // Frees the body string once the library is done with the response.
    static void free_text(void* cls) { delete static_cast<std::string*>(cls); }

    // Refusals end the connection: a body may still be on its way, and the client is not one to
    // keep talking to.
    static bool closes(int status) { return status >= 400 && status != 404 && status != 405; }

    // Compresses when allowed, then hands the body to the library without copying; free_text frees
    // the string when the response is done, or it is freed here if creation fails. The response is
    // destroyed right after queueing, since a queued response is held by the connection.
    MHD_Result send(MHD_Connection* c, Response r, bool gzip_ok) {
        prepare(r, gzip_ok);
        if (r.body.size() >= kLargeBytes) trim_due = true;
        auto* text = new std::string(std::move(r.body));
        MHD_Response* res = MHD_create_response_from_buffer_with_free_callback_cls(
            text->size(), text->data(), &free_text, text);
        if (!res) {
            delete text;
            return MHD_NO;
        }
        add_headers(res, r);
        if (closes(r.status)) MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
        MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
        MHD_destroy_response(res);
        return ok;
    }

    // Every error body is the app's JSON error form carrying the text.
    static Response error(int status, std::string_view text) {
        Response r;
        r.status = status;
        r.body = error_json(AppError::other(std::string(text)));
        return r;
    }

    // ---- event streams ----

    ssize_t stream_piece(StreamState& s, char* buf, std::size_t max) {
        // Called by the library whenever it can write: returns the next queued bytes, a keepalive
        // once keepalive_every has passed with nothing sent, or suspends the connection; nullopt
        // from the stream ends the response. Holding streams_mu makes the suspend and the
        // suspended flag change together, as wake_streams sees them.
        std::lock_guard lk(streams_mu);
        std::optional<std::string> got = s.stream.pull(max);
        if (!got) return MHD_CONTENT_READER_END_OF_STREAM;
        auto now = Clock::now();
        if (got->empty()) {
            if (now - s.last_sent < limits.keepalive_every || s.stream.keepalive.empty()) {
                // Nothing to send: the connection sleeps until wake() or the next ping is due.
                s.suspended = true;
                MHD_suspend_connection(s.mhd);
                // Returning 0 with the connection suspended makes the library call again once it
                // is resumed.
                return 0;
            }
            // substr keeps a keepalive longer than max from overrunning buf.
            got = s.stream.keepalive.substr(0, max);
        }
        std::memcpy(buf, got->data(), got->size());
        s.last_sent = now;
        return static_cast<ssize_t>(got->size());
    }

    // With pings_only set, only streams whose keepalive is due are resumed; otherwise every
    // suspended stream is, to look for new events. resume_mu is taken before streams_mu, and
    // nothing is resumed once alive is cleared.
    void wake_streams(bool pings_only) {
        auto now = Clock::now();
        std::lock_guard lk(resume_mu);
        if (!alive) return;
        std::lock_guard sl(streams_mu);
        for (auto* s : streams)
            if (s->suspended && (!pings_only || now - s->last_sent >= limits.keepalive_every)) {
                s->suspended = false;
                MHD_resume_connection(s->mhd);
            }
    }

    // The StreamState and its context are owned by the response's free callback, which unregisters
    // the state and runs the stream's closed hook; if the response cannot be made, they are freed
    // here and the hook still runs.
    MHD_Result open_stream(MHD_Connection* c, Stream stream) {
        auto* s = new StreamState{std::move(stream), c, Clock::now(), false};
        struct Ctx {
            Impl* self;
            StreamState* s;
        };
        auto* ctx = new Ctx{this, s};
        // The size is unknown, so the body lasts until stream_piece ends it; the library asks for
        // at most 16 KiB at a time.
        MHD_Response* res = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 16 * 1024,
            [](void* cls, std::uint64_t, char* buf, std::size_t max) -> ssize_t {
                auto* x = static_cast<Ctx*>(cls);
                return x->self->stream_piece(*x->s, buf, max);
            },
            ctx,
            [](void* cls) {
                auto* x = static_cast<Ctx*>(cls);
                {
                    std::lock_guard lk(x->self->streams_mu);
                    x->self->streams.erase(x->s);
                }
                if (x->s->stream.closed) x->s->stream.closed();
                delete x->s;
                delete x;
            });
        if (!res) {
            if (s->stream.closed) s->stream.closed();
            delete s;
            delete ctx;
            return MHD_NO;
        }
        {
            // Registered only once the response exists, so wake_streams never sees a state that
            // the failure path above frees.
            std::lock_guard lk(streams_mu);
            streams.insert(s);
        }
        add_headers(res, s->stream.head);
        MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(s->stream.head.status), res);
        MHD_destroy_response(res);
        return ok;
    }

    // ---- requests ----

    static Request read_head(MHD_Connection* c, const char* url, const char* method) {
        // Header names are lowered for case-insensitive lookup, while query keys keep their case;
        // a value the library reports as null becomes empty.
        Request req;
        req.method = method;
        req.path = url;
        MHD_get_connection_values_n(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
               std::size_t value_size) -> MHD_Result {
                static_cast<Headers*>(cls)->emplace_back(
                    ascii_lower(std::string_view(key, key_size)),
                    value ? std::string(value, value_size) : std::string());
                return MHD_YES;
            },
            &req.headers);
        MHD_get_connection_values_n(
            c, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
               std::size_t value_size) -> MHD_Result {
                static_cast<Headers*>(cls)->emplace_back(
                    std::string(key, key_size),
                    value ? std::string(value, value_size) : std::string());
                return MHD_YES;
            },
            &req.query);
        return req;
    }

    // What the head alone decides about the framing of the body.
    std::optional<Response> check_framing(const Request& req, Exchange& ex) {
        // Both length headers at once, or either one repeated, is refused, since the two ends
        // could disagree where the body ends. Example: "Content-Length: +5" fails the digit check,
        // and a length above max_body_bytes is answered 413 before any body is read.
        const std::string* te = req.header("transfer-encoding");
        const std::string* cl = req.header("content-length");
        if (req.header_count("transfer-encoding") > 1 || req.header_count("content-length") > 1 ||
            (te && cl))
            return error(400, "the request's body length is ambiguous");
        if (te && ascii_lower(*te) != "chunked")
            return error(400, "only the chunked transfer coding is accepted");
        if (cl) {
            char* end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
            if (cl->empty() || *end != '\0' || errno == ERANGE || !std::isdigit((*cl)[0]))
                return error(400, "the Content-Length is not a number");
            if (n > limits.max_body_bytes) return error(413, "the request body is too large");
            ex.announced = static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }

    // Called once per request with the head alone. It opens a stream at once, sends or keeps a
    // handler's early answer, or creates the Exchange that on_body and on_complete continue;
    // *req_cls carries it between the calls.
    MHD_Result on_head(MHD_Connection* c, Conn* conn, const char* url, const char* method,
                       void** req_cls) {
        if (conn) {
            std::lock_guard lk(conns_mu);
            // A connection already answered 408 takes no new request.
            if (conn->timed_out) return MHD_NO;
            conn->in_request = true;
        }
        Request req = read_head(c, url, method);
        // Each header counts with 4 more bytes for its ": " and line end; "host: a" counts 4 + 1 +
        // 4 = 9.
        std::size_t head_bytes = std::strlen(url);
        for (const auto& [k, v] : req.headers) head_bytes += k.size() + v.size() + 4;
        if (req.headers.size() > limits.max_header_lines || head_bytes > limits.max_head_bytes)
            return send(c, error(431, "the request head is too large"), false);
        if (req.header_count("host") != 1)
            return send(c, error(400, "a request needs exactly one Host header"), false);
        bool gzip_ok = req.accepts_gzip();
        Decision d = handler.on_head(req);
        if (d.kind == Decision::Kind::Stream) return open_stream(c, std::move(d.stream));
        auto ex = std::make_unique<Exchange>();
        ex->gzip_ok = gzip_ok;
        if (d.kind == Decision::Kind::Answer) {
            // An answer queued now ends the connection (the library reads no further), which a
            // refusal wants; any other waits for the end of the request, keeping the connection.
            bool body_follows =
                req.header("transfer-encoding") ||
                (req.header("content-length") && *req.header("content-length") != "0");
            // Example: a 403 is sent at once and closes; a 200 to a GET with no body waits in
            // ex->answer until on_complete; a 200 to a request with "Content-Length: 10" is sent
            // at once.
            if (closes(d.answer.status) || body_follows)
                return send(c, std::move(d.answer), gzip_ok);
            ex->answer = std::move(d.answer);
            *req_cls = ex.release();
            return MHD_YES;
        }
        // Framing is checked only for requests the handler passes on; early answers skip it.
        if (auto refusal = check_framing(req, *ex)) return send(c, std::move(*refusal), false);
        if (ex->announced > limits.small_body_bytes) {
            // A large body takes its share of the budget at once, so that it is refused before
            // any of it is sent; small bodies never count.
            if (!reserve(ex->announced)) {
                // Refused after the head was accepted, so the 503 is written to the socket
                // directly and on_body drops whatever arrives.
                refuse_mid_body(conn, *ex, 503,
                                "the server is busy with large requests; try again");
                *req_cls = ex.release();
                return MHD_YES;
            }
            // What release() must give back when the request ends, in completed() or
            // refuse_mid_body.
            ex->reserved = ex->announced;
            ex->large = true;
        }
        ex->req = std::move(req);
        *req_cls = ex.release();
        return MHD_YES;
    }

    // A refusal once the body is coming: the library can no longer answer, so the answer is
    // written here, the rest of the body read and dropped, and the connection shut a little later
    // (closing at once, with data unread, would reset it and lose the answer).
    void refuse_mid_body(Conn* conn, Exchange& ex, int status, std::string_view text) {
        // Marks the exchange so that on_body drops data and on_complete ends the request; the
        // reservation is returned now rather than at the end, and the swap frees the body buffer.
        // Without a Conn only this bookkeeping happens.
        ex.refused = true;
        release(ex.reserved);
        ex.reserved = 0;
        std::string().swap(ex.req.body);
        if (!conn) return;
        std::string body = error_json(AppError::other(std::string(text)));
        std::string raw =
            "HTTP/1.1 " + std::to_string(status) +
            (status == 413 ? " Content Too Large" : " Service Unavailable") +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        std::lock_guard lk(conns_mu);
        (void)!::send(conn->fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(conn->fd, SHUT_WR);
        // enforce_head_deadline shuts the socket fully once these 2 seconds pass, giving the
        // client time to read the answer.
        conn->linger_until = Clock::now() + Millis(2000);
    }

    // Called with each piece of the body; setting *size to 0 tells the library the piece is used.
    // Example: with small_body_bytes at 64 KiB, a chunked body at 60 KiB that gets 10 more is at
    // 70 KiB, above reserved 0, so 70 KiB is reserved and the exchange turns large.
    MHD_Result on_body(Conn* conn, Exchange& ex, const char* data, std::size_t* size) {
        std::size_t n = *size;
        *size = 0;
        if (ex.refused) return MHD_YES;
        std::size_t now = ex.req.body.size() + n;
        if (now > limits.max_body_bytes) {
            // Only a chunked body gets this far.
            refuse_mid_body(conn, ex, 413, "the request body is too large");
            return MHD_YES;
        }
        if (now > limits.small_body_bytes && now > ex.reserved) {
            // A chunked body takes its share as it grows.
            if (!reserve(now - ex.reserved)) {
                refuse_mid_body(conn, ex, 503, "the server is busy with large requests; try again");
                return MHD_YES;
            }
            ex.reserved = now;
            ex.large = true;
        }
        // A given length sizes the buffer once, so it does not regrow as pieces arrive.
        if (ex.req.body.empty() && ex.announced > 0) ex.req.body.reserve(ex.announced);
        ex.req.body.append(data, n);
        return MHD_YES;
    }

    // Called when the whole body has arrived, and again after each resume. A kept answer is sent;
    // otherwise the request goes to the handler once, with the connection suspended until the
    // reply.
    MHD_Result on_complete(MHD_Connection* c, Conn* conn, Exchange& ex) {
        if (ex.refused) return MHD_NO;
        if (ex.answer) return send(c, std::move(*ex.answer), ex.gzip_ok);
        if (ex.handed_on) return MHD_NO;  // resumed without an answer: the server is stopping
        ex.handed_on = true;
        if (ex.large) trim_due = true;
        {
            // Suspended before the request leaves: a reply that comes at once finds it suspended.
            std::lock_guard lk(resume_mu);
            if (!alive) return MHD_NO;
            MHD_suspend_connection(c);
            waiting.insert(c);
        }
        Request req = std::move(ex.req);
        // Leaves the moved-from body a valid empty string.
        ex.req.body = std::string();
        Sock fd = conn ? conn->fd : kNoSock;
        bool gzip_ok = ex.gzip_ok;
        // ex is captured by reference and is touched only while c is still in waiting, checked
        // under resume_mu, which shut_down empties before it lets any connection end.
        handler.on_request(std::move(req), [this, c, &ex, fd, gzip_ok](Response r) {
            {
                std::lock_guard lk(resume_mu);
                // A reply after shutdown, or a second reply, finds c gone from waiting and is
                // dropped.
                if (!alive || !waiting.erase(c)) return;
                if (!peer_done_sending(fd)) {
                    ex.answer = std::move(r);
                    MHD_resume_connection(c);
                    return;
                }
            }
            // The client sent its request and then shut its side. Resumed, the library would see
            // the end of its stream and drop the answer unsent: it is written here instead, and
            // the connection then ends.
            write_whole(fd, serialize(std::move(r), gzip_ok));
            ::shutdown(fd, SHUT_RDWR);
            // Resumed with no answer set, so on_complete returns MHD_NO and the library closes the
            // connection.
            std::lock_guard lk(resume_mu);
            if (alive) MHD_resume_connection(c);
        });
        return MHD_YES;
    }

    // A zero-byte peek means the peer shut its side with nothing left unread; pending bytes, or
    // none yet, both count as still sending.
    static bool peer_done_sending(Sock fd) {
        char byte;
        return fd != kNoSock && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // A body under 1 KiB, or one whose gzip form is not smaller, goes plain; every compressible
    // response still gets Vary, so caches keep the two forms apart.
    static void prepare(Response& r, bool gzip_ok) {
        if (!r.compressible) return;
        if (gzip_ok && r.body.size() >= 1024) {
            if (auto z = gzip_fast(r.body); z && z->size() < r.body.size()) {
                r.body = std::move(*z);
                r.headers.emplace_back("Content-Encoding", "gzip");
            }
        }
        r.headers.emplace_back("Vary", "Accept-Encoding");
    }

    // Builds a whole HTTP/1.1 response by hand for the path that bypasses the library; it always
    // closes the connection, so Content-Length alone frames it.
    static std::string serialize(Response r, bool gzip_ok) {
        prepare(r, gzip_ok);
        const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(r.status));
        std::string out =
            "HTTP/1.1 " + std::to_string(r.status) + " " + (reason ? reason : "") + "\r\n";
        if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
        return out + r.body;
    }

    // Writes to a non-blocking socket until all is sent, the peer goes or it stalls.
    void write_whole(Sock fd, std::string_view data) {
        while (!data.empty()) {
            // Each send is capped at 1 GiB so its length fits the int cast.
            auto n = ::send(fd, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)),
                            MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && retry_send()) continue;
            pollfd p{fd, POLLOUT, 0};
            // Each wait for the socket to take more data lasts at most io_timeout; a send of 0, a
            // hard error or a timed-out poll ends the loop with the rest unsent.
            if (n == 0 || !send_would_block() ||
                poll_sockets(&p, 1, static_cast<int>(limits.io_timeout.count())) <= 0)
                return;
        }
    }

    // The library's single request callback: a null *req_cls means the head has just arrived, a
    // nonzero size is a piece of the body, and a zero size with an Exchange means the request is
    // complete or was resumed.
    static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char* /*version*/, const char* data, std::size_t* size,
                             void** req_cls) {
        auto* self = static_cast<Impl*>(cls);
        auto* conn = static_cast<Conn*>(
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
        if (!*req_cls) return self->on_head(c, conn, url, method, req_cls);
        auto& ex = *static_cast<Exchange*>(*req_cls);
        if (*size > 0) return self->on_body(conn, ex, data, size);
        return self->on_complete(c, conn, ex);
    }

    // Runs when a request ends for any reason: frees the Exchange and its share of the budget,
    // then restarts the connection's head timer, so an idle keep-alive connection gets
    // head_deadline to send its next head.
    static void completed(void* cls, MHD_Connection* c, void** req_cls,
                          MHD_RequestTerminationCode) {
        auto* self = static_cast<Impl*>(cls);
        if (auto* ex = static_cast<Exchange*>(*req_cls)) {
            self->release(ex->reserved);
            delete ex;
            *req_cls = nullptr;
        }
        auto* conn = static_cast<Conn*>(
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
        if (conn) {
            std::lock_guard lk(self->conns_mu);
            conn->in_request = false;
            conn->waiting_since = Clock::now();
        }
    }

    // Creates a Conn when the library opens a connection and deletes it when the connection
    // closes; other callbacks reach it through the socket context.
    static void connection(void* cls, MHD_Connection* c, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new Conn;
            conn->mhd = c;
            conn->fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
            conn->waiting_since = Clock::now();
            std::lock_guard lk(self->conns_mu);
            self->conns.insert(conn);
            *socket_context = conn;
            return;
        }
        auto* conn = static_cast<Conn*>(*socket_context);
        if (!conn) return;
        {
            // Removed before the library closes the socket: the deadline check never touches a
            // descriptor that may have been reused.
            std::lock_guard lk(self->conns_mu);
            self->conns.erase(conn);
        }
        delete conn;
        *socket_context = nullptr;
    }

    // A head that has not come in time is answered 408 and its connection shut: the library
    // then reads the end of the stream and closes it.
    void enforce_head_deadline() {
        // Built once: a fixed 408 response with its JSON body.
        static const std::string kTimeout = [] {
            std::string body = error_json(AppError::other("the request head came too slowly"));
            return "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }();
        auto now = Clock::now();
        std::lock_guard lk(conns_mu);
        // Runs on run()'s thread on every pass, so deadlines are checked at least every 250 ms.
        for (auto* conn : conns) {
            // A connection refused mid-body is shut fully once its linger time is over, and is
            // skipped for the head deadline.
            if (conn->linger_until && now >= *conn->linger_until) {
                conn->linger_until.reset();
                ::shutdown(conn->fd, SHUT_RDWR);
                continue;
            }
            // Example: with a 10 s head_deadline, a keep-alive connection whose last request ended
            // 11 s ago gets the 408; one mid-request is never timed out here, which leaves it to
            // the library's connection timeout.
            if (conn->in_request || conn->timed_out ||
                now - conn->waiting_since < limits.head_deadline)
                continue;
            conn->timed_out = true;
            (void)!::send(conn->fd, kTimeout.data(), kTimeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(conn->fd, SHUT_RDWR);
        }
    }

    // Starts the daemon once; a later call returns at once. An empty string means success,
    // anything else is the error text.
    std::string start() {
        if (daemon) return {};
        unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
        // Without a socket from listen(), connections come only through add_connection.
        if (listen_fd == kNoSock) flags |= MHD_USE_NO_LISTEN_SOCKET;
        {
            std::lock_guard lk(resume_mu);
            // Set before the daemon starts, so replies and resumes are taken from the first
            // request on; reset if the start fails.
            alive = true;
        }
        // The option counts whole seconds: the timeout is rounded down with a floor of 1, so 1500
        // ms and 200 ms both give 1 s.
        auto io_seconds = static_cast<unsigned>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::seconds>(limits.io_timeout).count()));
        MHD_OptionItem opts[] = {
            {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.max_connections), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(io_seconds), nullptr},
            // The library's buffer for a connection: a head larger than ours never fits.
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(2 * limits.max_head_bytes),
             nullptr},
            {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&completed), this},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connection), this},
            {listen_fd != kNoSock ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END,
             static_cast<intptr_t>(listen_fd), nullptr},
            {MHD_OPTION_END, 0, nullptr},
        };
        // With no listen socket the listen entry becomes the end marker and the array ends there.
        // The library runs its own poll thread, apart from run()'s loop.
        daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &access, this, MHD_OPTION_ARRAY, opts,
                                  MHD_OPTION_END);
        if (!daemon) {
            std::lock_guard lk(resume_mu);
            alive = false;
            return "the HTTP library could not start";
        }
        return {};
    }

    // The outer loop, on the caller's thread until stop(): poll waits at most 250 ms for a poke or
    // a watched descriptor, then the housekeeping below runs on every pass.
    void run() {
        std::vector<pollfd> fds;
        while (!stopping) {
            fds.clear();
            fds.push_back({wake_pipe[0], POLLIN, 0});
            for (const auto& [fd, fn] : watched) fds.push_back({fd, POLLIN, 0});
            poll_sockets(fds.data(), fds.size(), 250);
            // Drains every pending poke at once, so many events cost one wake of all streams.
            if (fds[0].revents & POLLIN) {
                char buf[64];
#ifdef _WIN32
                while (::recv(wake_pipe[0], buf, sizeof buf, 0) > 0) {
                }
#else
                while (::read(wake_pipe[0], buf, sizeof buf) > 0) {
                }
#endif
                wake_streams(false);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // fds lists the wake pipe first, then watched in order, so fds[i] matches
                // watched[i - 1]; a descriptor set to kNoSock is skipped by poll.
                if (!watched[i - 1].second()) watched[i - 1].first = kNoSock;  // poll skips it
            }
            enforce_head_deadline();
            wake_streams(true);
            trim_if_due();
        }
    }

    // Large bodies come and go in bursts: once one is over, the freed memory goes back to the
    // system instead of staying with the allocator for good.
    void trim_if_due() {
        // Example: a large answer at time t sets trim_due; the trim runs on the first pass at or
        // after t + 200 ms, and more large bodies in between do not push it back.
        if (trim_due.exchange(false) && !trim_at) trim_at = Clock::now() + Millis(200);
        if (!trim_at || Clock::now() < *trim_at) return;
        trim_at.reset();
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
};

// The first header with the name, which must be given in lower case, since names are stored
// lowered.
const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

std::size_t Request::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                  [&](const auto& h) { return h.first == name; }));
}

// The first value for the key; keys keep their case.
std::optional<std::string> Request::query_param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

bool Request::accepts_gzip() const {
    return header_has_token(header("accept-encoding"), "gzip");
}

// Window bits 15 + 16 ask zlib for a gzip wrapper; the output is sized by deflateBound so one
// Z_FINISH call completes, and any other result gives nullopt. Z_BEST_SPEED favours time over
// size.
std::optional<std::string> gzip_fast(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    std::size_t n = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(n);
    return out;
}

Server::Server(Handler& handler, Limits limits) : impl_(std::make_unique<Impl>(handler, limits)) {}

Server::~Server() = default;

// Resolves host for a passive TCP socket on port and binds the first address that works, after
// stripping brackets from an IPv6 literal. Returns the bound port, which differs from port when
// port was 0, or -1 with an error text.
std::pair<int, std::string> Server::listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res); rc != 0)
#ifdef _WIN32
        return {-1, gai_strerrorA(rc)};
#else
        return {-1, gai_strerror(rc)};
#endif
    std::string last_error = "no address";
    Sock fd = kNoSock;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd == kNoSock) continue;
#ifdef _WIN32
        // Windows' SO_REUSEADDR would let another program take the port too.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
#else
        int yes = 1;
        // SO_REUSEADDR lets a restart bind the port while old connections to it are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
        // Past the connection cap the library stops accepting: callers wait here, unharmed.
        if (::bind(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(fd, 1024) == 0)
            break;
        last_error = socket_error_text();
        close_socket(fd);
        fd = kNoSock;
    }
    freeaddrinfo(res);
    if (fd == kNoSock) return {-1, last_error};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // A port of 0 becomes here the one the system picked.
    int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    impl_->listen_fd = fd;
    return {bound, {}};
}

std::string Server::start() {
    return impl_->start();
}

// Hands an already connected socket to the running daemon; fails before start().
bool Server::add_connection(std::intptr_t socket) {
    if (!impl_->daemon) return false;
    auto fd = static_cast<Sock>(socket);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || len == 0) {
        // A socket pair has no peer address: it is given a loopback one.
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    return MHD_add_connection(impl_->daemon, fd, reinterpret_cast<sockaddr*>(&ss), len) == MHD_YES;
}

// To be called before run(): run()'s loop reads watched without a lock.
void Server::watch(std::intptr_t fd, std::function<bool()> on_ready) {
    impl_->watched.emplace_back(static_cast<Sock>(fd), std::move(on_ready));
}

// Blocks the caller until stop(); if the daemon cannot start, it returns at once.
void Server::run() {
    if (!impl_->start().empty()) return;
    impl_->run();
}

// stopping alone would be seen only at the next poll timeout; the poke ends the wait at once. The
// daemon itself is stopped when the server is destroyed.
void Server::stop() {
    impl_->stopping = true;
    impl_->poke();
}

// Called after new events, so that suspended streams pull them.
void Server::wake() {
    impl_->poke();
}

}  // namespace veltrin::platform::http
