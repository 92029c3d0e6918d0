#include "platform/headless/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/base/text.h"

namespace veltrin::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return status < 400 ? "OK" : "Error";
    }
}

Response error_response(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.body = nlohmann::json{{"error", text}}.dump();
    return r;
}

std::string serialize(Response r, bool gzip_ok, bool head_only, bool keep_alive) {
    if (r.compressible) {
        if (gzip_ok && r.body.size() >= 1024) {
            if (auto z = gzip_fast(r.body); z && z->size() < r.body.size()) {
                r.body = std::move(*z);
                r.headers.emplace_back("Content-Encoding", "gzip");
            }
        }
        r.headers.emplace_back("Vary", "Accept-Encoding");
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    if (!r.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", r.content_type);
    for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", r.body.size(),
                       keep_alive ? "keep-alive" : "close");
    if (!head_only) out += r.body;
    return out;
}

// Reads a chunked body as it arrives.
class ChunkedDecoder {
  public:
    enum class Step { More, Done, Bad, TooLarge };

    // Consumes what it can of `data` (the count goes to `used`) and appends the body bytes.
    Step feed(std::string_view data, std::size_t& used, std::string& body, std::size_t max_body) {
        used = 0;
        while (true) {
            std::string_view rest = data.substr(used);
            switch (state_) {
                case State::Size: {
                    auto nl = rest.find('\n');
                    if (nl == std::string_view::npos)
                        return rest.size() > kMaxLine ? Step::Bad : Step::More;
                    std::string_view line = rest.substr(0, nl);
                    used += nl + 1;
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    line = line.substr(0, line.find(';'));
                    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                        line.remove_suffix(1);
                    if (line.empty() || line.size() > 15)
                        return line.empty() ? Step::Bad : Step::TooLarge;
                    std::uint64_t size = 0;
                    for (char c : line) {
                        int v = hex_value(c);
                        if (v < 0) return Step::Bad;
                        size = size * 16 + static_cast<std::uint64_t>(v);
                    }
                    if (body.size() + size > max_body) return Step::TooLarge;
                    if (size == 0) {
                        state_ = State::Trailer;
                    } else {
                        left_ = size;
                        state_ = State::Data;
                    }
                    break;
                }
                case State::Data: {
                    if (rest.empty()) return Step::More;
                    std::size_t n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
                    body.append(rest.data(), n);
                    used += n;
                    left_ -= n;
                    if (left_ == 0) state_ = State::DataEnd;
                    break;
                }
                case State::DataEnd: {
                    if (rest.empty()) return Step::More;
                    if (rest[0] == '\n') {
                        used += 1;
                    } else if (rest[0] != '\r') {
                        return Step::Bad;
                    } else if (rest.size() < 2) {
                        return Step::More;
                    } else if (rest[1] == '\n') {
                        used += 2;
                    } else {
                        return Step::Bad;
                    }
                    state_ = State::Size;
                    break;
                }
                case State::Trailer: {
                    auto nl = rest.find('\n');
                    if (nl == std::string_view::npos)
                        return trailer_bytes_ + rest.size() > kMaxTrailer ? Step::Bad : Step::More;
                    trailer_bytes_ += nl + 1;
                    if (trailer_bytes_ > kMaxTrailer) return Step::Bad;
                    bool blank = nl == 0 || (nl == 1 && rest[0] == '\r');
                    used += nl + 1;
                    if (blank) return Step::Done;
                    break;
                }
            }
        }
    }

  private:
    static constexpr std::size_t kMaxLine = 1024;
    static constexpr std::size_t kMaxTrailer = 16 * 1024;
    enum class State { Size, Data, DataEnd, Trailer } state_ = State::Size;
    std::uint64_t left_ = 0;
    std::size_t trailer_bytes_ = 0;
};

struct ParseError {
    int status;
    std::string text;
};

// Parses a request head (without its closing blank line).
std::optional<ParseError> parse_head(std::string_view text, Request& req) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto nl = text.find('\n', at);
        std::string_view line =
            text.substr(at, nl == std::string_view::npos ? text.size() - at : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (lines.empty()) return ParseError{400, "malformed request line"};

    std::string_view first = lines[0];
    auto sp1 = first.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
        return ParseError{400, "malformed request line"};
    std::string_view method = first.substr(0, sp1);
    std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = first.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar))
        return ParseError{400, "malformed request line"};
    if (version == "HTTP/1.1") {
        req.minor_version = 1;
    } else if (version == "HTTP/1.0") {
        req.minor_version = 0;
    } else {
        return ParseError{version.starts_with("HTTP/") ? 505 : 400, "unsupported HTTP version"};
    }
    if (!target.starts_with('/') || std::any_of(target.begin(), target.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        }))
        return ParseError{400, "malformed request target"};
    req.method = std::string(method);
    req.target = std::string(target);
    auto q = target.find('?');
    auto path = percent_decode(target.substr(0, q), false);
    if (!path || path->find('\0') != std::string::npos)
        return ParseError{400, "malformed request target"};
    req.path = std::move(*path);
    req.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        if (line[0] == ' ' || line[0] == '\t')
            return ParseError{400, "folded header lines are refused"};
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return ParseError{400, "malformed header line"};
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_tchar))
            return ParseError{400, "malformed header line"};
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        for (char c : value) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return ParseError{400, "malformed header line"};
        }
        req.headers.emplace_back(ascii_lower(name), std::string(value));
    }
    return std::nullopt;
}

std::size_t count_header(const Request& req, std::string_view name) {
    return static_cast<std::size_t>(std::count_if(req.headers.begin(), req.headers.end(),
                                                  [&](const auto& h) { return h.first == name; }));
}

bool header_has_token(const std::string* value, std::string_view token) {
    if (!value) return false;
    std::string v = ascii_lower(*value);
    std::size_t at = 0;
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

// What answers posted from other threads go through; it outlives the server, so that an answer
// arriving after the stop is dropped instead of touching freed state.
struct Mailbox {
    std::mutex mu;
    std::deque<std::pair<std::uint64_t, std::string>> done;
    int wake_fd = -1;
    bool closed = false;
    std::atomic<std::size_t> body_bytes{0};  // bodies held by accepted requests

    void post(std::uint64_t id, std::string bytes) {
        std::lock_guard lk(mu);
        if (closed) return;
        done.emplace_back(id, std::move(bytes));
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    void wake() {
        std::lock_guard lk(mu);
        if (closed) return;
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
};

enum class Phase { Head, Body, Waiting, Writing, Streaming, Lingering };

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    Phase phase = Phase::Head;
    std::uint32_t events = 0;
    Clock::time_point deadline;
    bool head_started = false;
    std::string in;
    std::size_t scanned = 0;
    std::string out;
    std::size_t out_at = 0;
    Request req;
    bool chunked = false;
    std::size_t body_left = 0;
    ChunkedDecoder chunks;
    std::size_t reserved = 0;  // of the mailbox's body budget
    bool large_body = false;   // the request in hand carries a large body
    bool keep_alive = true;
    bool linger_after = false;  // a body may still be coming: read and drop it before closing
    Stream stream;
    bool streaming = false;
    bool stream_chunked = true;
    Clock::time_point last_sent;
};

constexpr std::size_t kLargeBytes = 1 << 20;
constexpr std::uint64_t kListenId = 1;
constexpr std::uint64_t kWakeId = 2;
constexpr std::uint64_t kFirstWatchId = 16;
constexpr std::uint64_t kFirstConnId = 1024;

}  // namespace

const std::string* Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view q = query;
    std::size_t at = 0;
    while (at <= q.size()) {
        auto amp = q.find('&', at);
        std::string_view part =
            q.substr(at, amp == std::string_view::npos ? q.size() - at : amp - at);
        auto eq = part.find('=');
        auto key = percent_decode(part.substr(0, eq), true);
        if (key && *key == name)
            return percent_decode(
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        at = amp + 1;
    }
    return std::nullopt;
}

bool Request::accepts_gzip() const {
    return header_has_token(header("accept-encoding"), "gzip");
}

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

struct Server::Impl {
    Handler& handler;
    Limits limits;
    int epfd = -1;
    int listen_fd = -1;
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::unordered_map<std::uint64_t, std::pair<int, std::function<bool()>>> watched;
    std::uint64_t next_id = kFirstConnId;
    std::atomic<bool> stopping{false};
    std::optional<Clock::time_point> trim_at;

    // Large bodies come and go in bursts: once a burst is over, the freed memory goes back to the
    // system instead of staying with the allocator for good.
    void note_large(std::size_t bytes) {
        if (bytes >= kLargeBytes && !trim_at) trim_at = Clock::now() + Millis(200);
    }
    void trim_if_due() {
        if (!trim_at || Clock::now() < *trim_at) return;
        trim_at.reset();
        malloc_trim(0);
    }

    Impl(Handler& h, Limits l) : handler(h), limits(l) {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        mailbox->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        add_fd(mailbox->wake_fd, EPOLLIN, kWakeId);
    }

    ~Impl() {
        {
            std::lock_guard lk(mailbox->mu);
            mailbox->closed = true;
        }
        for (auto& [id, c] : conns) {
            if (c->streaming && c->stream.closed) c->stream.closed();
            ::close(c->fd);
        }
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(mailbox->wake_fd);
        ::close(epfd);
    }

    void add_fd(int fd, std::uint32_t events, std::uint64_t id) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }

    void set_events(Conn& c, std::uint32_t events) {
        if (c.events == events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = c.id;
        epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
        c.events = events;
    }

    void close_conn(std::uint64_t id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        if (c.streaming && c.stream.closed) c.stream.closed();
        note_large(std::max(c.in.capacity(), c.req.body.capacity()));
        release_budget(c);
        epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        conns.erase(it);
    }

    void release_budget(Conn& c) {
        if (c.reserved) mailbox->body_bytes -= c.reserved;
        c.reserved = 0;
    }

    // Makes room for a new connection: the one longest waiting for a request head goes.
    bool evict_one() {
        Conn* oldest = nullptr;
        for (auto& [id, c] : conns)
            if (c->phase == Phase::Head && (!oldest || c->deadline < oldest->deadline))
                oldest = c.get();
        if (!oldest) return false;
        close_conn(oldest->id);
        return true;
    }

    void accept_all() {
        while (true) {
            if (conns.size() >= limits.max_connections && !evict_one()) return;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && evict_one()) continue;
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->id = next_id++;
            c->deadline = Clock::now() + limits.idle_timeout;
            c->events = EPOLLIN | EPOLLRDHUP;
            add_fd(fd, c->events, c->id);
            conns.emplace(c->id, std::move(c));
        }
    }

    // Reads what is there; false when the peer closed or failed.
    bool read_some(Conn& c, std::string* into) {
        char buf[64 * 1024];
        for (int rounds = 0; rounds < 16; ++rounds) {
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                if (into) into->append(buf, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof buf) return true;
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        return true;
    }

    // Sends what is queued; false when the connection is gone.
    bool flush(Conn& c) {
        while (c.out_at < c.out.size()) {
            ssize_t n =
                ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
            if (n > 0) {
                c.out_at += static_cast<std::size_t>(n);
                c.deadline = Clock::now() + limits.io_timeout;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        c.out.clear();
        c.out_at = 0;
        return true;
    }

    // Queues an answer that ends the current request, then carries on with the connection.
    void send_answer(Conn& c, std::string bytes) {
        c.out += bytes;
        c.phase = Phase::Writing;
        c.deadline = Clock::now() + limits.io_timeout;
        after_write(c);
    }

    void refuse(Conn& c, int status, std::string_view text) {
        release_budget(c);
        c.keep_alive = false;
        c.linger_after = true;
        send_answer(c, serialize(error_response(status, text), false, false, false));
    }

    // Decides what follows the queued bytes once they are sent.
    void after_write(Conn& c) {
        if (!flush(c)) return close_conn(c.id);
        if (!c.out.empty()) {
            set_events(c,
                       c.phase == Phase::Streaming ? (EPOLLIN | EPOLLRDHUP | EPOLLOUT) : EPOLLOUT);
            return;
        }
        if (c.phase == Phase::Streaming) return set_events(c, EPOLLIN | EPOLLRDHUP);
        if (c.phase != Phase::Writing) return;
        if (!c.keep_alive) {
            if (!c.linger_after) return close_conn(c.id);
            // The client may still be sending a body nobody will read: take it in and drop it
            // for a moment, so that closing does not reset the connection before the answer.
            ::shutdown(c.fd, SHUT_WR);
            c.phase = Phase::Lingering;
            c.deadline = Clock::now() + limits.linger;
            note_large(std::max(c.in.capacity(), c.req.body.capacity()));
            c.in.clear();
            c.in.shrink_to_fit();
            std::string().swap(c.req.body);
            return set_events(c, EPOLLIN | EPOLLRDHUP);
        }
        // Ready for the next request on this connection.
        c.phase = Phase::Head;
        c.req = Request{};
        c.head_started = false;
        c.scanned = 0;
        c.chunks = ChunkedDecoder{};
        c.deadline = Clock::now() + limits.idle_timeout;
        if (c.out.capacity() > 64 * 1024) std::string().swap(c.out);
        set_events(c, EPOLLIN | EPOLLRDHUP);
        if (!c.in.empty()) process_head(c);
    }

    void process_head(Conn& c) {
        // Blank lines before a request line are allowed and skipped.
        std::size_t skip = 0;
        while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) ++skip;
        if (skip) {
            c.in.erase(0, skip);
            c.scanned = 0;
        }
        if (c.in.empty()) return;
        if (!c.head_started) {
            c.head_started = true;
            c.deadline = Clock::now() + limits.head_deadline;
        }
        std::size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
        std::size_t end = std::string::npos, body_at = 0;
        for (std::size_t i = from; i < c.in.size(); ++i) {
            if (c.in[i] != '\n') continue;
            if (i + 1 < c.in.size() && c.in[i + 1] == '\n') {
                end = i;
                body_at = i + 2;
                break;
            }
            if (i + 2 < c.in.size() && c.in[i + 1] == '\r' && c.in[i + 2] == '\n') {
                end = i;
                body_at = i + 3;
                break;
            }
        }
        std::size_t head_len = end == std::string::npos ? c.in.size() : end;
        std::size_t lines = static_cast<std::size_t>(
            std::count(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(head_len), '\n'));
        if (head_len > limits.max_head_bytes)
            return refuse(c, 431, "the request's header is too large");
        if (lines > limits.max_header_lines)
            return refuse(c, 431, "the request has too many header lines");
        if (end == std::string::npos) {
            c.scanned = c.in.size();
            return;
        }

        Request req;
        if (auto err = parse_head(std::string_view(c.in).substr(0, end), req))
            return refuse(c, err->status, err->text);
        c.in.erase(0, body_at);
        c.scanned = 0;

        if (count_header(req, "host") > 1)
            return refuse(c, 400, "the request names more than one Host");
        if (req.minor_version == 1 && count_header(req, "host") == 0)
            return refuse(c, 400, "the request names no Host");
        const std::string* te = req.header("transfer-encoding");
        const std::string* cl = req.header("content-length");
        std::size_t length = 0;
        bool chunked = false;
        if (te) {
            if (cl || count_header(req, "transfer-encoding") > 1 || ascii_lower(*te) != "chunked" ||
                req.minor_version == 0)
                return refuse(c, 400, "unsupported request body framing");
            chunked = true;
        } else if (cl) {
            bool same = std::all_of(req.headers.begin(), req.headers.end(), [&](const auto& h) {
                return h.first != "content-length" || h.second == *cl;
            });
            if (!same || cl->empty() || cl->size() > 15 ||
                !std::all_of(cl->begin(), cl->end(),
                             [](char ch) { return ch >= '0' && ch <= '9'; }))
                return refuse(c, 400, "malformed Content-Length");
            length = static_cast<std::size_t>(std::stoull(*cl));
        }
        bool has_body = chunked || length > 0;
        const std::string* conn_hdr = req.header("connection");
        c.keep_alive = req.minor_version == 1 ? !header_has_token(conn_hdr, "close")
                                              : header_has_token(conn_hdr, "keep-alive");
        c.linger_after = false;

        Decision d = handler.on_head(req);
        if (d.kind != Decision::Kind::ReadBody && has_body) {
            // Answered without reading what was sent along: the connection cannot be reused.
            c.keep_alive = false;
            c.linger_after = true;
        }
        bool head_only = req.method == "HEAD";
        switch (d.kind) {
            case Decision::Kind::Answer:
                return send_answer(
                    c, serialize(std::move(d.answer), req.accepts_gzip(), head_only, c.keep_alive));
            case Decision::Kind::Stream:
                return start_stream(c, req, std::move(d.stream));
            case Decision::Kind::ReadBody:
                break;
        }
        if (const std::string* expect = req.header("expect")) {
            if (ascii_lower(*expect) != "100-continue")
                return refuse(c, 417, "unsupported expectation");
        }
        if (length > limits.max_body_bytes) return refuse(c, 413, "the request body is too large");
        if (length) {
            if (!reserve(c, length))
                return refuse(c, 503, "the server is busy with other large requests; try again");
        }
        if (has_body && req.header("expect")) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        c.req = std::move(req);
        c.chunked = chunked;
        c.body_left = length;
        c.phase = Phase::Body;
        c.deadline = Clock::now() + limits.io_timeout;
        if (!c.out.empty() && !flush(c)) return close_conn(c.id);
        process_body(c);
    }

    bool reserve(Conn& c, std::size_t n) {
        std::size_t now = mailbox->body_bytes.fetch_add(n) + n;
        c.reserved += n;
        return now <= limits.max_body_bytes_in_flight;
    }

    void process_body(Conn& c) {
        if (c.chunked) {
            std::size_t used = 0;
            auto step = c.chunks.feed(c.in, used, c.req.body, limits.max_body_bytes);
            c.in.erase(0, used);
            if (c.req.body.size() > c.reserved && !reserve(c, c.req.body.size() - c.reserved))
                return refuse(c, 503, "the server is busy with other large requests; try again");
            if (step == ChunkedDecoder::Step::Bad) return refuse(c, 400, "malformed chunked body");
            if (step == ChunkedDecoder::Step::TooLarge)
                return refuse(c, 413, "the request body is too large");
            if (step == ChunkedDecoder::Step::More) return;
        } else {
            std::size_t n = std::min(c.body_left, c.in.size());
            if (c.req.body.empty() && n == c.in.size()) {
                c.req.body.swap(c.in);
            } else {
                c.req.body.append(c.in, 0, n);
                c.in.erase(0, n);
            }
            c.body_left -= n;
            if (c.body_left > 0) return;
        }
        dispatch(c);
    }

    void dispatch(Conn& c) {
        c.phase = Phase::Waiting;
        c.deadline = Clock::time_point::max();
        set_events(c, EPOLLRDHUP);
        bool gzip_ok = c.req.accepts_gzip();
        bool head_only = c.req.method == "HEAD";
        bool keep_alive = c.keep_alive;
        std::size_t reserved = c.reserved;
        c.reserved = 0;
        c.large_body = c.req.body.size() >= kLargeBytes;
        std::weak_ptr<Mailbox> box = mailbox;
        std::uint64_t id = c.id;
        auto once = std::make_shared<std::atomic<bool>>(false);
        handler.on_request(std::move(c.req), [box, id, gzip_ok, head_only, keep_alive, reserved,
                                              once](Response r) {
            if (once->exchange(true)) return;
            auto mb = box.lock();
            if (!mb) return;
            mb->body_bytes -= reserved;
            mb->post(id, serialize(std::move(r), gzip_ok, head_only, keep_alive));
        });
        c.req = Request{};
        if (c.in.capacity() > 64 * 1024) c.in.shrink_to_fit();
    }

    void start_stream(Conn& c, const Request& req, Stream s) {
        c.stream = std::move(s);
        c.streaming = true;
        c.stream_chunked = req.minor_version == 1;
        if (!c.stream_chunked) c.keep_alive = false;
        Response& h = c.stream.head;
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", h.status, reason(h.status));
        if (!h.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", h.content_type);
        for (const auto& [k, v] : h.headers) out += fmt::format("{}: {}\r\n", k, v);
        out += c.stream_chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
        out += "\r\n";
        c.out += out;
        c.phase = Phase::Streaming;
        c.last_sent = Clock::now();
        c.deadline = Clock::time_point::max();
        pull_stream(c);
    }

    void send_stream_data(Conn& c, std::string_view data) {
        if (data.empty()) return;
        if (c.stream_chunked) c.out += fmt::format("{:x}\r\n", data.size());
        c.out += data;
        if (c.stream_chunked) c.out += "\r\n";
        c.last_sent = Clock::now();
    }

    void pull_stream(Conn& c) {
        // A reader that takes nothing in: the stream's own queue keeps (and drops) what waits.
        if (c.out.size() - c.out_at < 256 * 1024) {
            auto data = c.stream.pull ? c.stream.pull() : std::nullopt;
            if (!data) {
                if (c.stream_chunked) c.out += "0\r\n\r\n";
                c.streaming = false;
                if (c.stream.closed) c.stream.closed();
                c.keep_alive = false;
                c.linger_after = false;
                c.phase = Phase::Writing;
                return after_write(c);
            }
            send_stream_data(c, *data);
            if (c.out.empty() && Clock::now() - c.last_sent >= limits.keepalive_every)
                send_stream_data(c, c.stream.keepalive);
        }
        bool had_out = !c.out.empty();
        if (!flush(c)) return close_conn(c.id);
        if (!c.out.empty() && !had_out) c.deadline = Clock::now() + limits.io_timeout;
        if (c.out.empty()) c.deadline = Clock::time_point::max();
        set_events(
            c, EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)));
    }

    void on_event(std::uint64_t id, std::uint32_t ev) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn& c = *it->second;
        if (ev & EPOLLERR) return close_conn(id);
        switch (c.phase) {
            case Phase::Head:
            case Phase::Body: {
                bool open = read_some(c, &c.in);
                if (c.phase == Phase::Head)
                    process_head(c);
                else
                    process_body(c);
                if (!open && conns.count(id) && (c.phase == Phase::Head || c.phase == Phase::Body))
                    close_conn(id);
                return;
            }
            case Phase::Waiting:
                if (ev & (EPOLLRDHUP | EPOLLHUP)) close_conn(id);
                return;
            case Phase::Writing:
                if (ev & EPOLLHUP) return close_conn(id);
                return after_write(c);
            case Phase::Streaming: {
                if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
                    if (!read_some(c, nullptr) || (ev & EPOLLHUP)) return close_conn(id);
                }
                if (ev & EPOLLOUT) pull_stream(c);
                return;
            }
            case Phase::Lingering:
                if (!read_some(c, nullptr) || (ev & EPOLLHUP)) close_conn(id);
                return;
        }
    }

    void on_wake() {
        std::uint64_t n;
        while (::read(mailbox->wake_fd, &n, sizeof n) > 0) {
        }
        std::deque<std::pair<std::uint64_t, std::string>> done;
        {
            std::lock_guard lk(mailbox->mu);
            done.swap(mailbox->done);
        }
        for (auto& [id, bytes] : done) {
            auto it = conns.find(id);
            if (it == conns.end() || it->second->phase != Phase::Waiting) continue;
            // The body has been freed by the time its answer is here.
            if (it->second->large_body) note_large(kLargeBytes);
            it->second->large_body = false;
            send_answer(*it->second, std::move(bytes));
        }
        pull_all_streams();
    }

    void pull_all_streams() {
        std::vector<std::uint64_t> ids;
        for (auto& [id, c] : conns)
            if (c->phase == Phase::Streaming) ids.push_back(id);
        for (auto id : ids)
            if (auto it = conns.find(id); it != conns.end()) pull_stream(*it->second);
    }

    void sweep() {
        auto now = Clock::now();
        std::vector<std::uint64_t> expired;
        for (auto& [id, c] : conns)
            if (c->deadline <= now) expired.push_back(id);
        for (auto id : expired) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            if (c.phase == Phase::Head && c.head_started)
                refuse(c, 408, "the request's header took too long");
            else if (c.phase == Phase::Body)
                refuse(c, 408, "the request body took too long");
            else
                close_conn(id);
        }
    }

    void run() {
        epoll_event events[64];
        auto last_sweep = Clock::now();
        auto last_ping = Clock::now();
        while (!stopping.load()) {
            int n = epoll_wait(epfd, events, 64, 250);
            for (int i = 0; i < n && !stopping.load(); ++i) {
                std::uint64_t id = events[i].data.u64;
                if (id == kListenId) {
                    accept_all();
                } else if (id == kWakeId) {
                    on_wake();
                } else if (id < kFirstConnId) {
                    if (auto w = watched.find(id); w != watched.end() && !w->second.second()) {
                        epoll_ctl(epfd, EPOLL_CTL_DEL, w->second.first, nullptr);
                        watched.erase(w);
                    }
                } else {
                    on_event(id, events[i].events);
                }
            }
            auto now = Clock::now();
            if (now - last_sweep >= Millis(250)) {
                sweep();
                trim_if_due();
                last_sweep = now;
            }
            if (now - last_ping >= Millis(1000)) {
                pull_all_streams();
                last_ping = now;
            }
        }
    }
};

Server::Server(Handler& handler, Limits limits) : impl_(std::make_unique<Impl>(handler, limits)) {}

Server::~Server() = default;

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
        return {-1, gai_strerror(rc)};
    std::string last_error = "no address";
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
        last_error = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return {-1, last_error};
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    impl_->listen_fd = fd;
    impl_->add_fd(fd, EPOLLIN, kListenId);
    return {bound, {}};
}

void Server::watch(int fd, std::function<bool()> on_ready) {
    std::uint64_t id = kFirstWatchId + impl_->watched.size();
    impl_->watched.emplace(id, std::make_pair(fd, std::move(on_ready)));
    impl_->add_fd(fd, EPOLLIN, id);
}

void Server::run() {
    impl_->run();
}

void Server::stop() {
    impl_->stopping = true;
    impl_->mailbox->wake();
}

void Server::wake() {
    impl_->mailbox->wake();
}

}  // namespace veltrin::platform::http
