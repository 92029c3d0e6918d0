// Raw HTTP requests to the server of `veltrin serve`, through the HTTP library into our own
// request handling: the Host, Origin and token checks, the routes, the body limits and the
// argument check of the command named. Each input is written to one fresh connection, which is
// then half-closed; the server must answer or close it, and never crash.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/agent/module.h"
#include "core/downloads/module.h"
#include "core/kernel/commands.h"
#include "core/kernel/module.h"
#include "core/search/module.h"
#include "core/tv/module.h"
#include "fuzz.h"
#include "platform/headless/event_hub.h"
#include "platform/headless/http_server.h"
#include "platform/headless/serve_routes.h"

namespace {

using namespace veltrin;
using namespace veltrin::platform;

// The seeds carry this token and address.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

const CommandTable& table() {
    static const CommandTable t = [] {
        CommandTable t;
        register_commands(
            t, {kernel_module(), search_module(), downloads_module(), tv_module(), agent_module()});
        return t;
    }();
    return t;
}

// Commands are checked, not run: the arguments are decoded as for a real call.
void check_command(std::string name, std::string body, http::Reply reply) {
    http::Response res;
    if (auto args = table().check(name, body); args) {
        res.body = "null";
    } else {
        res.status = 400;
        res.body = error_json(args.error());
    }
    reply(std::move(res));
}

http::Server& server() {
    static auto hub = std::make_shared<EventHub>();
    static ServeRoutes routes(kToken, HostPolicy("127.0.0.1", 8080), hub, &check_command);
    static http::Server* s = [] {
        http::Limits limits;
        limits.max_body_bytes = 64 * 1024;  // the inputs are smaller: the cap is reached
        // Streams notice a gone reader at their next ping.
        limits.keepalive_every = std::chrono::milliseconds(100);
        auto* made = new http::Server(routes, limits);
        fuzz::must(made->start().empty(), "the server starts");
        std::thread([made] { made->run(); }).detach();
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::Server& s = server();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (!s.add_connection(fds[1])) {
        close(fds[0]);
        return 0;
    }
    // The whole input is sent while the answers are read: neither side may block the other.
    std::thread writer([fd = fds[0], data, size] {
        std::size_t at = 0;
        while (at < size) {
            ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
    });
    // An open event stream never ends by itself: a fifth of a second is enough to see it started.
    char buf[65536];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) break;
        if (recv(fds[0], buf, sizeof buf, 0) <= 0) break;
    }
    shutdown(fds[0], SHUT_RDWR);
    writer.join();
    close(fds[0]);
    return 0;
}
