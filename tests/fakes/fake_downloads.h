#pragma once
// A loopback web server answering download addresses the way an indexer proxy does: torrent
// files, redirects (to other servers or to magnet links), pages that are not torrents. Every
// request is recorded with the X-Api-Key and Cookie headers it carried.
#include <httplib.h>

#include "support/loopback_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrin::test {

class FakeDownloads {
  public:
    struct Answer {
        Answer(int status_ = 200, std::string body_ = {},
               std::string content_type_ = "application/x-bittorrent", std::string location_ = {},
               std::optional<std::string> api_key_ = std::nullopt)
            : status(status_),
              body(std::move(body_)),
              content_type(std::move(content_type_)),
              location(std::move(location_)),
              api_key(std::move(api_key_)) {}
        int status;
        std::string body;
        std::string content_type;
        std::string location;                // sent as Location when not empty
        std::optional<std::string> api_key;  // when set, other keys (or none) get 401
    };
    struct Hit {
        std::string path;
        std::optional<std::string> api_key;   // the X-Api-Key header, if any
        std::optional<std::string> cookie{};  // the Cookie header, if any
    };

    FakeDownloads();
    ~FakeDownloads();
    FakeDownloads(const FakeDownloads&) = delete;
    FakeDownloads& operator=(const FakeDownloads&) = delete;

    std::string url() const { return srv_.url(); }
    std::string url(const std::string& path) const { return url() + path; }

    void on(const std::string& path, Answer answer);
    std::vector<Hit> hits() const;

  private:
    LoopbackServer srv_;
    mutable std::mutex mu_;
    std::map<std::string, Answer> routes_;
    std::vector<Hit> hits_;
};

}  // namespace veltrin::test
