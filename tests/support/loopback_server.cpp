#include "support/loopback_server.h"

#include <fmt/format.h>
#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <stdexcept>

namespace veltrin::test {

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options opts)
    : opts_(std::move(opts)), server_(std::make_unique<httplib::Server>()) {
    const int workers = opts_.workers;
    server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // One request per connection: stopping never waits for an idle keep-alive client, and the
    // library's idle wait polls every 10 ms per connection.
    server_->set_keep_alive_max_count(1);
    // Like a real web server: small writes go out at once (no Nagle delay).
    server_->set_tcp_nodelay(true);
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::start() {
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    server_->set_socket_options([listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                     sizeof(yes));
        *listening = sock;
    });
    port_ = opts_.port == 0 ? server_->bind_to_any_port(opts_.host)
                            : (server_->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1);
    if (port_ <= 0)
        throw std::runtime_error(
            fmt::format("loopback server: cannot bind {}:{}", opts_.host, opts_.port));
    // Listen again with a deeper backlog than the library's.
    if (*listening != INVALID_SOCKET) ::listen(*listening, opts_.backlog);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running() && thread_.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    {
        std::lock_guard lk(stop_mu_);
        if (stopping_.exchange(true)) return;
    }
    stop_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const {
    return fmt::format("http://{}:{}", opts_.host, port_);
}

bool LoopbackServer::sleep_unless_stopping(std::chrono::milliseconds d) const {
    // One wake-up at the end (or at stop), not a polling loop: many delayed answers cost no CPU
    // while they wait.
    std::unique_lock lk(stop_mu_);
    return !stop_cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

bool LoopbackServer::apply(const Fault& f, httplib::Response& res,
                           const std::string& malformed_body, const std::string& huge_item) const {
    if (f.delay.count() > 0 && !sleep_unless_stopping(f.delay)) {
        res.status = 503;
        return true;
    }
    if (f.drop) {
        res.set_content_provider(
            4096, "application/json",
            [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("[{\"ti", 5);
                return false;  // closes the connection mid-body
            },
            nullptr);
        return true;
    }
    if (f.status != 0 && f.huge_bytes > 0 && !f.body.empty()) {
        auto target = f.huge_bytes;
        auto sent = std::make_shared<std::size_t>(0);
        res.status = f.status;
        // Not a text type: the server would compress it, and so spend its time on bytes that
        // nobody reads.
        res.set_chunked_content_provider(
            "application/octet-stream",
            [text = f.body, target, sent](size_t, httplib::DataSink& sink) {
                if (*sent >= target) {
                    sink.done();
                    return true;
                }
                std::string chunk = text;
                while (chunk.size() < 64 * 1024) chunk += text;
                *sent += chunk.size();
                return sink.write(chunk.data(), chunk.size());
            });
        return true;
    }
    if (f.status != 0) {
        res.status = f.status;
        res.set_content(f.body, "text/plain; charset=utf-8");
        return true;
    }
    if (f.malformed) {
        res.status = 200;
        res.set_content(malformed_body, "application/json");
        return true;
    }
    if (f.huge_bytes > 0) {
        auto target = f.huge_bytes;
        auto sent = std::make_shared<std::size_t>(0);
        res.status = 200;
        res.set_chunked_content_provider(
            "application/json", [item = huge_item, target, sent](size_t, httplib::DataSink& sink) {
                if (*sent >= target) {
                    sink.write("]", 1);
                    sink.done();
                    return true;
                }
                std::string chunk = *sent == 0 ? "[" : ",";
                chunk += item;
                while (chunk.size() < 64 * 1024) chunk += "," + item;
                *sent += chunk.size();
                return sink.write(chunk.data(), chunk.size());
            });
        return true;
    }
    return false;
}

}  // namespace veltrin::test
