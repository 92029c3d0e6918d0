#include "platform/windows/page_server.h"

#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <fmt/format.h>

#include <vector>

#include "core/kernel/app.h"
#include "core/kernel/commands.h"

namespace veltrin::platform::win {

namespace {

constexpr const char* kHost = "127.0.0.1";

}  // namespace

// Each byte becomes two hex digits, so random_hex(32) gives 64 characters; a negative NTSTATUS
// means failure.
Result<std::string> random_hex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    NTSTATUS st = BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(buf.size()),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0)
        return fail(AppError::io(fmt::format("could not read random bytes (status {:#x})",
                                             static_cast<unsigned long>(st))));
    std::string hex;
    for (unsigned char b : buf) hex += fmt::format("{:02x}", b);
    return hex;
}

// routes_ takes token_, which is declared before it and so is already set.
PageServer::PageServer(std::string token, std::shared_ptr<EventHub> hub, InvokeCommand invoke)
    : token_(std::move(token)),
      hub_(hub),
      // The Host policy needs the bound port: the routes learn it before the server starts.
      routes_(token_, HostPolicy(kHost, 0), std::move(hub), std::move(invoke)),
      server_(routes_) {}

Result<std::unique_ptr<PageServer>> PageServer::start(AppState& app, const CommandTable& commands,
                                                      std::shared_ptr<EventHub> hub) {
    auto token = TRY(random_hex(32));
    std::unique_ptr<PageServer> s(
        new PageServer(std::move(token), hub, pool_invoker(app, commands)));
    // Port 0 asks the system for a free port; a port of 0 or less means listening failed.
    auto [port, listen_error] = s->server_.listen(kHost, 0);
    if (port <= 0)
        return fail(AppError::io(fmt::format("could not listen on {}: {}", kHost, listen_error)));
    s->port_ = port;
    s->routes_.set_policy(HostPolicy(kHost, port));
    if (auto failed = s->server_.start(); !failed.empty()) return fail(AppError::io(failed));
    // The hook holds a raw pointer to server_, so stop() clears it before the server goes away.
    hub->on_event([server = &s->server_] { server->wake(); });
    s->thread_ = std::thread([server = &s->server_] { server->run(); });
    return s;
}

PageServer::~PageServer() { stop(); }

std::string PageServer::url() const {
    return fmt::format("http://{}:{}/#token={}", kHost, port_, token_);
}

// The joinable() check lets the destructor call this again after an explicit stop without joining
// twice.
void PageServer::stop() {
    hub_->on_event(nullptr);
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace veltrin::platform::win
