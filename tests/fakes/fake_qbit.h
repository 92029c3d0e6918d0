#pragma once
// A small qBittorrent Web API on loopback for what the real one cannot show on demand: a session
// that expires (403 needing a re-login), logins answered "Fails." or 401, an add answered
// "Fails.", the newer Web API (2.11) with stop/start, and broken torrent or transfer answers.
// Every request is recorded with its Referer, query, form fields and multipart parts in order.
#include <httplib.h>

#include "support/loopback_server.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrin::test {

struct FakePart {
    std::string name;
    std::string value;
    std::string filename;
    std::string content_type;
};

struct FakeQbitRequest {
    std::string method;
    std::string path;
    std::string referer;
    std::vector<std::pair<std::string, std::string>> query;  // in order
    std::vector<std::pair<std::string, std::string>> form;   // in order
    std::vector<FakePart> parts;                             // multipart, in order
    int status = 0;                                          // what the fake answered
};

class FakeQbit {
  public:
    enum class LoginMode { Normal, Fails200, Status401 };

    struct Options {
        std::string username = "admin";
        std::string password = "secret";
        std::string webapi_version = "2.8.3";  // qBittorrent 4.5; "2.11.2" for qBittorrent 5
        std::string app_version = "v4.5.2";
        int unauthorized_status = 403;  // what requests without a valid cookie get
    };

    FakeQbit();
    explicit FakeQbit(Options opts);
    ~FakeQbit();
    FakeQbit(const FakeQbit&) = delete;
    FakeQbit& operator=(const FakeQbit&) = delete;

    std::string url() const { return srv_.url(); }

    void set_login_mode(LoginMode m);
    // The next n requests that need a login are refused with `status` although the cookie is valid.
    void expire_sessions(int n, int status = 403);
    void set_add_answer(int status, std::string body);
    // What stop/start (pause/resume) answer; 200 with an empty body by default.
    void set_action_answer(int status, std::string body);
    void set_torrents_answer(int status, std::string body);
    void set_transfer_answer(int status, std::string body);
    // Requests to `path` are answered only after `delay` (0: at once again).
    void set_delay(const std::string& path, std::chrono::milliseconds delay);

    int login_attempts() const { return login_attempts_.load(); }
    std::vector<FakeQbitRequest> requests() const;
    std::vector<FakeQbitRequest> requests_to(const std::string& path) const;
    void clear_requests();

  private:
    void handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
    int route(const std::string& method, const std::string& path, const FakeQbitRequest& rec,
              bool authed, httplib::Response& res);

    Options opts_;
    LoopbackServer srv_;
    std::atomic<int> login_attempts_{0};

    mutable std::mutex mu_;
    LoginMode login_mode_ = LoginMode::Normal;
    int expire_left_ = 0;
    int expire_status_ = 403;
    std::pair<int, std::string> add_answer_{200, "Ok."};
    std::pair<int, std::string> action_answer_{200, ""};
    std::pair<int, std::string> torrents_answer_{200, "[]"};
    std::pair<int, std::string> transfer_answer_{
        200, R"({"dl_info_speed":1000,"up_info_speed":20,"dl_info_data":5000,"up_info_data":60})"};
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::set<std::string> sessions_;
    std::vector<FakeQbitRequest> log_;
};

}  // namespace veltrin::test
