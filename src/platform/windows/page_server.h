#pragma once
// The desktop's page on loopback: the routes of `veltrin serve` on 127.0.0.1 and a free port,
// behind a token made fresh at every start and kept nowhere but in this process and the address
// handed to the browser window.
#include <memory>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "platform/headless/event_hub.h"
#include "platform/headless/http_server.h"
#include "platform/headless/serve_routes.h"

namespace veltrin {
class AppState;
class CommandTable;
}  // namespace veltrin

namespace veltrin::platform::win {

// n random bytes as hex, from the system's generator.
Result<std::string> random_hex(std::size_t n);

class PageServer {
  public:
    // Listens and serves on a thread of its own until stop(); commands run on the app's pool.
    // app, commands and hub must outlive the server.
    static Result<std::unique_ptr<PageServer>> start(AppState& app, const CommandTable& commands,
                                                     std::shared_ptr<EventHub> hub);
    ~PageServer();

    int port() const { return port_; }
    // http://127.0.0.1:PORT/#token=…
    std::string url() const;
    // Ends the server's loop and waits for its thread; on the thread that started the server.
    // The port closes when the server is destroyed.
    void stop();

  private:
    PageServer(std::string token, std::shared_ptr<EventHub> hub, InvokeCommand invoke);

    std::string token_;
    std::shared_ptr<EventHub> hub_;
    ServeRoutes routes_;
    http::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace veltrin::platform::win
