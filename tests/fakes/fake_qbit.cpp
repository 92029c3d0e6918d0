/*
 * Implements a scriptable qBittorrent Web API on a loopback server. Every GET and POST, whatever
 * its path, goes through handle, which records the request (method, path, Referer, query in order,
 * and either multipart parts or form fields) and waits out any per-path delay. It then takes the
 * mutex, checks the SID cookie against the live sessions and lets route pick the answer. The
 * setters change the canned answers, login mode, expiry count and delays under that same mutex, so
 * tests can call them while requests are running. Because route runs with the mutex held, logins,
 * session expiry and the request log stay in step.
 */
#include "fakes/fake_qbit.h"

#include <random>

#include <chrono>

namespace veltrin::test {

namespace {

// Splits on '&' and splits each item at its first '=', URL-decoding both sides with '+' read as a
// space. An item without '=' gets an empty value, so "a=1&b" gives ("a","1") and ("b","").
// Duplicate keys are kept in their sent order.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    // The empty check keeps an empty body from yielding one empty pair.
    while (i <= body.size() && !body.empty()) {
        auto amp = body.find('&', i);
        auto item = body.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        auto eq = item.find('=');
        out.emplace_back(
            httplib::detail::decode_url(item.substr(0, eq), true),
            eq == std::string::npos ? "" : httplib::detail::decode_url(item.substr(eq + 1), true));
        if (amp == std::string::npos) break;
        i = amp + 1;
    }
    return out;
}

// The query in the order it was sent (httplib's params map is sorted).
std::vector<std::pair<std::string, std::string>> ordered_query(const std::string& target) {
    // Everything after the first '?' is parsed like a form body. A target with no '?' gives an
    // empty list.
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    return parse_form(target.substr(q + 1));
}

// Takes the text after the first "SID=" up to the next ';' or the end of the header. With no
// cookie the result is empty, and an empty string never matches a session, because sessions only
// ever hold generated ids.
std::string cookie_sid(const httplib::Request& req) {
    auto cookies = req.get_header_value("Cookie");
    auto pos = cookies.find("SID=");
    if (pos == std::string::npos) return {};
    auto end = cookies.find(';', pos);
    return cookies.substr(pos + 4, end == std::string::npos ? std::string::npos : end - pos - 4);
}

// Only major and minor are compared; a missing or unparsable part stays 0 and any patch number is
// ignored. "2.8.3" against "2.11" compares (2,8) with (2,11) and gives -1, while "2.11.2" gives 0.
int compare_versions(const std::string& a, const std::string& b) {
    auto major_minor = [](const std::string& v) {
        int x = 0, y = 0;
        std::sscanf(v.c_str(), "%d.%d", &x, &y);
        return std::pair{x, y};
    };
    auto pa = major_minor(a), pb = major_minor(b);
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

}  // namespace

FakeQbit::FakeQbit() : FakeQbit(Options{}) {}

FakeQbit::FakeQbit(Options opts) : opts_(std::move(opts)) {
    // Catch-all patterns send every path to handle, which leaves route to give the 404s. POST
    // handlers receive a ContentReader, so handle reads the body itself and can collect multipart
    // parts in order.
    srv_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, nullptr);
    });
    srv_.http().Post(".*",
                     [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { handle(req, res, &reader); });
    srv_.start();
}

// Stops the server first. Members declared after srv_ (the mutex, sessions and log the handlers
// use) are destroyed before srv_ itself.
FakeQbit::~FakeQbit() {
    srv_.stop();
}

void FakeQbit::set_login_mode(LoginMode m) {
    std::lock_guard lk(mu_);
    login_mode_ = m;
}

void FakeQbit::expire_sessions(int n, int status) {
    std::lock_guard lk(mu_);
    // route uses up this count one authenticated request at a time.
    expire_left_ = n;
    expire_status_ = status;
}

void FakeQbit::set_add_answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    add_answer_ = {status, std::move(body)};
}

void FakeQbit::set_action_answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    action_answer_ = {status, std::move(body)};
}

void FakeQbit::set_torrents_answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    torrents_answer_ = {status, std::move(body)};
}

void FakeQbit::set_transfer_answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    transfer_answer_ = {status, std::move(body)};
}

void FakeQbit::set_delay(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    delays_[path] = delay;
}

std::vector<FakeQbitRequest> FakeQbit::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

// Exact path match; the query string is not part of path. Copies come back in arrival order.
std::vector<FakeQbitRequest> FakeQbit::requests_to(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<FakeQbitRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeQbit::clear_requests() {
    std::lock_guard lk(mu_);
    log_.clear();
}

void FakeQbit::handle(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
    FakeQbitRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.referer = req.get_header_value("Referer");
    rec.query = ordered_query(req.target);
    if (reader) {
        // Each part header starts a new FakePart, and the data callback appends to the last one.
        // This depends on a part's header arriving before its data.
        if (req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& f) {
                    rec.parts.push_back({f.name, {}, f.filename, f.content_type});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    rec.parts.back().value.append(data, n);
                    return true;
                });
        } else {
            // Any body that is not multipart is read whole and parsed as URL-encoded, whatever its
            // content type.
            std::string body;
            (*reader)([&](const char* data, std::size_t n) {
                body.append(data, n);
                return true;
            });
            rec.form = parse_form(body);
        }
    }

    // The delay is looked up under the lock but slept without it, so other requests and setters
    // are not blocked meanwhile.
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lk(mu_);
        if (auto it = delays_.find(req.path); it != delays_.end()) delay = it->second;
    }
    if (delay.count() > 0) srv_.sleep_unless_stopping(delay);

    // The lock is held through route and the log append, so the log order matches the order in
    // which session state changed.
    std::lock_guard lk(mu_);
    bool authed = sessions_.count(cookie_sid(req)) > 0;
    rec.status = route(req.method, req.path, rec, authed, res);
    res.status = rec.status;
    log_.push_back(std::move(rec));
}

int FakeQbit::route(const std::string& method, const std::string& path, const FakeQbitRequest& rec,
                    bool authed, httplib::Response& res) {
    auto text = [&](int status, const std::string& body) {
        res.set_content(body, "text/plain; charset=UTF-8");
        return status;
    };
    auto field = [&](const std::string& key) {
        for (const auto& [k, v] : rec.form)
            if (k == key) return v;
        return std::string();
    };

    // Login is checked before authentication, because it needs no cookie. login_attempts_ counts
    // every attempt, failed ones included. Status401 mode wins over correct credentials.
    if (method == "POST" && path == "/api/v2/auth/login") {
        ++login_attempts_;
        if (login_mode_ == LoginMode::Status401) return text(401, "Unauthorized");
        if (login_mode_ == LoginMode::Fails200 || field("username") != opts_.username ||
            field("password") != opts_.password)
            return text(200, "Fails.");
        // The new SID is two random_device draws joined together. Sessions are only removed when
        // an expiry clears them all.
        std::random_device rd;
        std::string sid = std::to_string(rd()) + std::to_string(rd());
        sessions_.insert(sid);
        res.set_header("Set-Cookie", "SID=" + sid + "; HttpOnly; path=/; SameSite=Strict");
        return text(200, "Ok.");
    }

    // Requests without a known session get opts_.unauthorized_status.
    if (!authed) return text(opts_.unauthorized_status, "Forbidden");
    // Only authenticated requests use up the count. With expire_sessions(1), the first such
    // request gets expire_status_ and wipes every session. The next request carrying the same
    // cookie then gets unauthorized_status until the client logs in again.
    if (expire_left_ > 0) {
        --expire_left_;
        sessions_.clear();  // the old cookie is no longer valid
        return text(expire_status_, "Forbidden");
    }

    // At Web API 2.11 or higher only stop/start are routed, and below it only pause/resume; the
    // other pair falls through to 404. "2.8.3" therefore serves pause/resume.
    bool v5 = compare_versions(opts_.webapi_version, "2.11") >= 0;
    if (method == "GET" && path == "/api/v2/app/version") return text(200, opts_.app_version);
    if (method == "GET" && path == "/api/v2/app/webapiVersion")
        return text(200, opts_.webapi_version);
    if (method == "GET" && path == "/api/v2/torrents/info") {
        res.set_content(torrents_answer_.second, "application/json");
        return torrents_answer_.first;
    }
    if (method == "GET" && path == "/api/v2/transfer/info") {
        res.set_content(transfer_answer_.second, "application/json");
        return transfer_answer_.first;
    }
    if (method == "GET" && path == "/api/v2/sync/maindata") {
        res.set_content(
            R"({"rid":1,"full_update":true,"server_state":{"free_space_on_disk":123456789}})",
            "application/json");
        return 200;
    }
    if (method == "POST" && path == "/api/v2/torrents/createCategory") return text(200, "");
    if (method == "POST" && path == "/api/v2/torrents/add")
        return text(add_answer_.first, add_answer_.second);
    if (method == "POST" && path == "/api/v2/torrents/delete") return text(200, "");
    if (method == "POST" && (path == "/api/v2/torrents/stop" || path == "/api/v2/torrents/start") &&
        v5)
        return text(action_answer_.first, action_answer_.second);
    if (method == "POST" &&
        (path == "/api/v2/torrents/pause" || path == "/api/v2/torrents/resume") && !v5)
        return text(action_answer_.first, action_answer_.second);
    // This also covers a known path asked with the wrong method.
    return text(404, "Not Found");
}

}  // namespace veltrin::test
