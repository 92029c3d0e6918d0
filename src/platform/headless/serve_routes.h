#pragma once
// The routes of `veltrin serve`: which requests reach the commands, the event stream and the
// front end. Every check that needs only the request head (Host, Origin, token, method) is made
// before any body is read.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/net/url.h"
#include "platform/headless/event_hub.h"
#include "platform/headless/http_server.h"

namespace veltrin {
class AppState;
class CommandTable;
}  // namespace veltrin

namespace veltrin::platform {

// Compares without an early exit, so the time taken says nothing about the token.
bool equal_constant_time(std::string_view a, std::string_view b);

// Which Host headers reach this server: the bound address itself; the loopback names when bound
// to loopback; any address literal (never a DNS name, which could be rebound) when bound to all.
class HostPolicy {
  public:
    HostPolicy(std::string bound, int port);
    bool allows(const HostPort& a) const;

  private:
    std::string bound_;
    int port_;
};

// Runs a command with its argument text and answers through reply, from any thread.
using InvokeCommand = std::function<void(std::string name, std::string body, http::Reply reply)>;

// Commands on the application's task pool, never on the server's thread: a long call never holds
// up a short one. Each answer says how long its command took (Server-Timing).
InvokeCommand pool_invoker(AppState& app, const CommandTable& commands);

class ServeRoutes : public http::Handler {
  public:
    ServeRoutes(std::string token, HostPolicy policy, std::shared_ptr<EventHub> hub,
                InvokeCommand invoke);

    void set_policy(HostPolicy policy) { policy_ = std::move(policy); }

    http::Decision on_head(const http::Request& req) override;
    void on_request(http::Request req, http::Reply reply) override;

  private:
    http::Decision open_events(const http::Request& req);
    http::Response asset(const http::Request& req);

    std::string token_;
    HostPolicy policy_;
    std::shared_ptr<EventHub> hub_;
    InvokeCommand invoke_;
    std::map<std::string, std::string> gzipped_;  // the server thread's alone
};

// The answer of a refused request: {"error": text, "kind", "service"}.
http::Response error_response(int status, const std::string& text);

}  // namespace veltrin::platform
