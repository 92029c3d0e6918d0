#pragma once
// The HTTP/1.1 server of `veltrin serve`, on libmicrohttpd: the library parses requests and runs
// the connections on one thread of its own; this layer asks the handler about each request head
// before any body byte is read, holds bodies within limits, hands complete requests on and sends
// their answers when they come back (from any thread), and streams events. A connection that idles
// or drips bytes never holds a thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // Large bodies held at once. Bodies up to small_body_bytes never count: a small call is never
    // refused because large ones are on their way.
    std::size_t max_body_bytes_in_flight = 64 * 1024 * 1024;
    std::size_t small_body_bytes = 64 * 1024;
    std::size_t max_connections = 512;
    // A connection must bring a whole request head within this time of opening or of its previous
    // answer; it is then answered 408 and closed.
    Millis head_deadline{15'000};
    Millis io_timeout{30'000};       // a body or an answer that makes no progress
    Millis keepalive_every{15'000};  // a stream without data sends its keep-alive text
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;  // percent-decoded
    Headers query;     // decoded name and value pairs, in order
    Headers headers;  // names lower-cased, in order
    std::string body;

    // The first header of that (lower-case) name, or nullptr.
    const std::string* header(std::string_view name) const;
    // How many headers of that (lower-case) name came.
    std::size_t header_count(std::string_view name) const;
    // A query parameter; nullopt when absent.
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
    // Up to max bytes of what is ready ("" if nothing); nullopt ends the stream.
    std::function<std::optional<std::string>(std::size_t max)> pull;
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
    // On the server's thread: must not block.
    virtual Decision on_head(const Request& req) = 0;
    // On the server's thread, with the whole body: must not block. reply must be called once,
    // from any thread, at any later time (after the server stopped it is dropped).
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

    // Listens on host:port (port 0: a free one); the port, or an error text. Connections wait
    // until start().
    std::pair<int, std::string> listen(const std::string& host, int port);
    // Starts serving (without listen(): only connections handed in by add_connection). An error
    // text, empty on success.
    std::string start();
    // Serves an already connected socket, which the server then owns. After start().
    bool add_connection(std::intptr_t socket);
    // Also watch this descriptor: on_ready runs on run()'s thread when it can be read, and
    // returns false to stop watching it. Before run().
    void watch(std::intptr_t fd, std::function<bool()> on_ready);
    // Starts if needed, then keeps the time limits and event-stream pings until stop().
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
