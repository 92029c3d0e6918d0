#pragma once
// A small HTTP/1.1 server on one event-loop thread (epoll). The loop reads request heads and
// bodies without blocking and within limits, asks the handler about each head before any body is
// read, and hands only complete, accepted requests on; answers come back from any thread. Idle
// and slow connections cost a buffer, never a thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::platform::http {

using Millis = std::chrono::milliseconds;

struct Limits {
    std::size_t max_head_bytes = 16 * 1024;  // request line and header lines together
    std::size_t max_header_lines = 100;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;  // all bodies held at once
    std::size_t max_connections = 512;
    Millis head_deadline{10'000};    // from the first byte of a request head to its end
    Millis idle_timeout{30'000};     // an open connection between requests
    Millis io_timeout{30'000};       // a body or an answer that makes no progress
    Millis linger{2'000};            // reading and dropping what comes after a refusal
    Millis keepalive_every{15'000};  // a stream without data sends its keep-alive text
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // percent-decoded
    std::string query;
    int minor_version = 1;
    Headers headers;  // names lower-cased, in order
    std::string body;

    // The first header of that (lower-case) name, or nullptr.
    const std::string* header(std::string_view name) const;
    // A query parameter, percent-decoded; nullopt when absent.
    std::optional<std::string> query_param(std::string_view name) const;
    bool accepts_gzip() const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    Headers headers;
    std::string body;
    bool compressible = false;  // gzip it when the client takes gzip
};

// A stream of data without an end known in advance (server-sent events), sent chunked.
struct Stream {
    Response head;  // status, type and headers; body unused
    std::function<std::optional<std::string>()>
        pull;                      // what is ready ("" if nothing); nullopt ends
    std::function<void()> closed;  // called once when the connection ends
    std::string keepalive;         // sent after keepalive_every without data
};

using Reply = std::function<void(Response)>;

// What to do with a request whose head has arrived: answer at once (any body is not read), read
// the body and hand the request on, or open a stream.
struct Decision {
    enum class Kind { Answer, ReadBody, Stream } kind = Kind::Answer;
    Response answer;
    Stream stream;

    static Decision answer_with(Response r) { return {Kind::Answer, std::move(r), {}}; }
    static Decision read_body() { return {Kind::ReadBody, {}, {}}; }
    static Decision open_stream(Stream s) { return {Kind::Stream, {}, std::move(s)}; }
};

class Handler {
  public:
    virtual ~Handler() = default;
    // On the loop thread: must not block.
    virtual Decision on_head(const Request& req) = 0;
    // On the loop thread, with the whole body: must not block. reply may be called once, from any
    // thread, at any later time (also after the server stopped: it is then dropped).
    virtual void on_request(Request req, Reply reply) = 0;
};

// Gzips at the fastest level: for a few megabytes of JSON it costs milliseconds and still
// shrinks the text several times.
std::optional<std::string> gzip_fast(std::string_view data);

class Server {
  public:
    Server(Handler& handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on host:port (port 0: a free one); the port, or an error text.
    std::pair<int, std::string> listen(const std::string& host, int port);
    // Also watch this descriptor: on_ready runs on the loop thread when it can be read, and
    // returns false to stop watching it. Before run().
    void watch(int fd, std::function<bool()> on_ready);
    // Runs the loop until stop().
    void run();
    // Thread-safe.
    void stop();
    // Thread-safe: streams are asked for data soon after.
    void wake();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::platform::http
