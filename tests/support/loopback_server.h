#pragma once
// The base of every fake service: a real HTTP server on a loopback address, serving on its own
// threads until stopped, with the faults a real service shows (slow, refused, dropped, malformed
// or huge answers).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace veltrin::test {

// What an answer does wrong. Several may be set: the delay comes first, then the first of
// drop, status, malformed, huge.
struct Fault {
    std::chrono::milliseconds delay{0};  // wait before answering
    bool drop = false;                   // send headers and a few bytes, then close the connection
    int status = 0;                      // answer this status with `body` (0: no status fault)
    std::string body{};
    bool malformed = false;  // 200 with `malformed_body`, which is not valid JSON
    // 200 with a valid JSON array of `huge_item`s of at least this size; with `status`, that
    // status with `body` repeated to at least this size (streamed, never held whole).
    std::size_t huge_bytes = 0;
    bool any() const {
        return delay.count() > 0 || drop || status != 0 || malformed || huge_bytes > 0;
    }
};

class LoopbackServer {
  public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;        // 0: a free port
        int workers = 8;     // requests answered at the same time
        int backlog = 1024;  // the library's own is 5: a burst of connections would wait
    };

    LoopbackServer();
    explicit LoopbackServer(Options opts);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Install routes here before start().
    httplib::Server& http() { return *server_; }

    // Binds and starts serving; throws std::runtime_error when the address cannot be bound.
    void start();
    // Stops serving (delayed answers wake up and give 503); safe to call twice.
    void stop();

    int port() const { return port_; }
    const std::string& host() const { return opts_.host; }
    std::string url() const;  // http://host:port
    bool stopping() const { return stopping_.load(); }

    // Waits d, or less when the server stops; false when it stopped.
    bool sleep_unless_stopping(std::chrono::milliseconds d) const;

    // Applies a fault to an answer; true when the fault decided the answer.
    bool apply(const Fault& f, httplib::Response& res,
               const std::string& malformed_body = R"([{"title": "Broken", "size": 12,)",
               const std::string& huge_item = R"({"n":1})") const;

  private:
    Options opts_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex stop_mu_;
    mutable std::condition_variable stop_cv_;
};

}  // namespace veltrin::test
