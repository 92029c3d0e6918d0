#pragma once
// The TVmaze client (public API, no authentication): a free-text show search and one show with
// its episodes. Answers are decoded strictly: a required member that is missing or any value of
// the wrong type rejects the whole answer. Their text is kept to a sane length: names (of shows,
// episodes, networks) to 200 characters, status, type, genres and dates to 40, the summary to
// 4,000, at most 20 genres; an image address over 2,048 bytes or an IMDb id over 40 is dropped.
// The errors of the client's calls concern TVmaze (AppError::Service::Tvmaze).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/runtime.h"
#include "core/net/http.h"

namespace veltrin {

// Used for both `network` and `webChannel`.
struct TvmNetwork {
    std::string name;
    bool operator==(const TvmNetwork&) const = default;
};

struct TvmImage {
    std::optional<std::string> medium;
    std::optional<std::string> original;
    bool operator==(const TvmImage&) const = default;
};

struct TvmExternals {
    std::optional<std::string> imdb;
    std::optional<std::int64_t> thetvdb;
    bool operator==(const TvmExternals&) const = default;
};

struct TvmEpisode {
    std::int64_t id = 0;
    std::int32_t season = 0;
    std::optional<std::int32_t> number;  // null for many specials
    std::optional<std::string> name;
    std::optional<std::string> airstamp;  // RFC 3339 with offset, kept as text
    std::optional<std::string> type;      // "regular" or a kind of special
    bool operator==(const TvmEpisode&) const = default;
};

struct TvmEmbedded {
    std::vector<TvmEpisode> episodes;
    bool operator==(const TvmEmbedded&) const = default;
};

struct TvmShow {
    std::int64_t id = 0;
    std::string name;
    std::string status;  // as TVmaze spells it ("Running", "Ended", ...)
    std::optional<std::string> premiered;
    std::optional<std::string> ended;
    std::vector<std::string> genres;
    std::optional<TvmNetwork> network;
    std::optional<TvmNetwork> webChannel;
    std::optional<TvmImage> image;
    std::optional<TvmExternals> externals;
    std::optional<std::string> summary;  // HTML as TVmaze sends it
    std::optional<TvmEmbedded> _embedded;
    bool operator==(const TvmShow&) const = default;

    // The medium image, else the original one.
    std::optional<std::string> poster_url() const;
    // The network's name, else the web channel's.
    std::optional<std::string> network_name() const;
    std::optional<std::string> imdb_id() const;
    // The embedded episodes (none without `_embedded`).
    const std::vector<TvmEpisode>& episodes() const;
};

// Decoding of answer texts. Leading and trailing white space is allowed, anything else after the
// value is not. Errors are AppError::Json naming the problem.
Result<TvmShow> decode_tvmaze_show(std::string_view text);
// A search answer: the `show` of every hit, in TVmaze's order.
Result<std::vector<TvmShow>> decode_tvmaze_search(std::string_view text);

inline constexpr const char* kTvmazeBaseUrl = "https://api.tvmaze.com";
inline constexpr const char* kTvmazeUrlEnv = "VELTRIN_TVMAZE_URL";

// The base address: $VELTRIN_TVMAZE_URL when set and not empty, else TVmaze's own.
std::string tvmaze_base_url();

class TvmazeClient {
  public:
    // `cancel` (for example the application's shutdown) aborts a request in flight.
    TvmazeClient(HttpClient http, std::string base_url = tvmaze_base_url(),
                 CancelToken cancel = {});

    // GET /search/shows?q={query}. The query is sent as given (callers trim it).
    Result<std::vector<TvmShow>> search_shows(const std::string& query) const;
    // GET /shows/{id}?embed=episodes.
    Result<TvmShow> fetch_show(std::int64_t id) const;

    const std::string& base_url() const { return base_; }

  private:
    Result<std::string> get(std::string_view path, KeyValues query) const;
    HttpClient http_;
    std::string base_;
    CancelToken cancel_;
};

// "TVmaze error {status}: {first 200 characters of the body}" for an answer outside 2xx.
AppError tvmaze_refusal(long status, std::string_view body);

// Unix seconds of an RFC 3339 date-time ("2024-03-01T01:00:00+00:00", "...Z", fractions
// allowed); nullopt when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace veltrin
