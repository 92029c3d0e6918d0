/*
 * Serves every GET path from a table of canned answers on a loopback server and logs each request
 * before answering, so a request that then gets 404 or 401 is still in hits(). The handler runs on
 * server threads while tests call on() and hits() from their own, so routes_ and hits_ are only
 * touched under mu_, and routes can be added after the server has started.
 */
#include "fakes/fake_downloads.h"

#include <chrono>

namespace veltrin::test {

FakeDownloads::FakeDownloads() {
    srv_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu_);
        Hit hit{req.path, std::nullopt};
        if (req.has_header("X-Api-Key")) hit.api_key = req.get_header_value("X-Api-Key");
        if (req.has_header("Cookie")) hit.cookie = req.get_header_value("Cookie");
        hits_.push_back(hit);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            res.status = 404;
            res.set_content("no such download", "text/plain");
            return;
        }
        const Answer& a = it->second;
        // A route with api_key also refuses a request with no X-Api-Key header, because an empty
        // optional never equals a set one.
        if (a.api_key && hit.api_key != a.api_key) {
            res.status = 401;
            res.set_content("Unauthorized", "text/plain");
            return;
        }
        res.status = a.status;
        if (!a.location.empty()) res.set_header("Location", a.location);
        res.set_content(a.body, a.content_type.c_str());
    });
    srv_.start();
}

FakeDownloads::~FakeDownloads() {
    srv_.stop();
}

void FakeDownloads::on(const std::string& path, Answer answer) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(answer);
}

std::vector<FakeDownloads::Hit> FakeDownloads::hits() const {
    std::lock_guard lk(mu_);
    return hits_;
}

}  // namespace veltrin::test
