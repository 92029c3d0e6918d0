#pragma once
// A stand-in TVmaze API over real loopback HTTP (cpp-httplib), for tests, benchmarks and demos.
//
// Routes:
//   GET /search/shows?q={text}      [{"score": ..., "show": {...}}] for every show whose name
//                                   contains the text (ASCII letters folded); shows without
//                                   `_embedded`. An empty text finds nothing.
//   GET /shows/{id}[?embed=episodes] the show as stored; `_embedded` only when asked for and
//                                   the show has one. Unknown ids: 404 with a long HTML page.
// Shows are served as stored, so a test can store malformed ones (a string season, a missing
// name). Faults (slow, status, malformed, dropped) apply per show or to the search.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "support/loopback_server.h"

namespace veltrin::fake {

using Fault = veltrin::test::Fault;

class FakeTvmaze {
  public:
    explicit FakeTvmaze(int port = 0, std::string host = "127.0.0.1");
    ~FakeTvmaze();
    FakeTvmaze(const FakeTvmaze&) = delete;
    FakeTvmaze& operator=(const FakeTvmaze&) = delete;

    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }

    // Adds or replaces (by "id") a show object; its episodes go in "_embedded"."episodes".
    void put_show(OJson show);
    void remove_show(std::int64_t id);
    void set_show_fault(std::int64_t id, Fault f);
    void set_search_fault(Fault f);
    // Request targets (path and query) in the order they came.
    std::vector<std::string> requests() const;
    void clear_requests();

    void stop();

  private:
    void install_routes();
    veltrin::test::LoopbackServer server_;
    mutable std::mutex mu_;
    std::map<std::int64_t, OJson> shows_;
    std::map<std::int64_t, Fault> show_faults_;
    Fault search_fault_{};
    std::vector<std::string> requests_;
};

// ---- builders ----

// "2024-03-01T01:00:00+00:00" for Unix seconds.
std::string rfc3339(std::int64_t unix_seconds);

// A show object as TVmaze sends it (with members Veltrin ignores). Network and web channel are
// set when given; without `with_episodes` there is no `_embedded`.
struct ShowSpec {
    std::int64_t id = 0;
    std::string name;
    std::string status = "Running";
    std::optional<std::string> network = "Northwind";
    std::optional<std::string> web_channel;
    std::optional<std::string> image_medium;
    std::optional<std::string> image_original;
    std::optional<std::string> imdb;
    std::vector<std::string> genres = {"Drama"};
    std::optional<std::string> premiered = "2020-01-05";
    std::optional<std::string> ended;
    std::optional<std::string> summary = "<p>A made-up show.</p>";
};
OJson make_show(const ShowSpec& spec);
// make_show with the defaults but id, name and status.
OJson make_show(std::int64_t id, const std::string& name, const std::string& status = "Running");

// An episode object; `aired_at` absent gives a null airstamp.
OJson make_episode(std::int64_t id, std::int32_t season, std::optional<std::int32_t> number,
                   std::optional<std::int64_t> aired_at, const std::string& type = "regular",
                   std::optional<std::string> name = std::nullopt);

// Sets the show's episodes (creates `_embedded`).
void set_episodes(OJson& show, std::vector<OJson> episodes);

// A season of `count` regular episodes with ids first_id, first_id+1, ..., airing a week apart
// from `first_air` (Unix seconds).
std::vector<OJson> make_season(std::int64_t first_id, std::int32_t season, int count,
                               std::int64_t first_air);

// The demo shows, air times relative to `now`:
//   1001 "Harbor Lights"     Running, network, posters, season 1 aired, season 2 half aired
//                            (the next one in 4 days), a special without number and one typed
//                            "significant_special"
//   1002 "Quill's Harbor"    Running, web channel only, poster only in full size, 5 aired of
//                            season 1 (all in the last five weeks) and 3 to come
//   1003 "Station 19 Rescue" Ended, two seasons aired years ago, one episode without air time
//   1004 "Dr. Quill's Sons (2019)"  Running, no `_embedded` at all, no image
void load_demo_shows(FakeTvmaze& tvmaze, std::int64_t now);

}  // namespace veltrin::fake
