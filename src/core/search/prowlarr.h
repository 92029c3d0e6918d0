#pragma once
// The Prowlarr client (HTTP API v1): addressing, the X-Api-Key header, answer handling and the
// records the rest of the program reads. A cheap value, built anew for every operation. The errors
// of its calls concern Prowlarr (AppError::Service::Prowlarr).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/kernel/config.h"
#include "core/net/http.h"
#include "core/net/service.h"

namespace veltrin {

struct ProwlarrCategory {
    std::int32_t id = 0;
    std::optional<std::string> name;
    bool operator==(const ProwlarrCategory&) const = default;
};

// Release sizes in bytes. A size is known from 1 byte to kMaxReleaseSize (a petabyte); 0 stands
// for unknown. An answer's size that is missing, zero, negative or past a petabyte (such as 2^63)
// is unknown: never a number to add to a sum or to compare with a cap.
inline constexpr std::int64_t kMaxReleaseSize = 1'000'000'000'000'000;
constexpr bool size_known(std::int64_t bytes) {
    return bytes >= 1 && bytes <= kMaxReleaseSize;
}
// A size given as a JSON number: its whole bytes when known, else 0.
std::int64_t size_from_number(double bytes);

// One search result under Prowlarr's own keys; to_json writes the 19 keys in this order.
struct ProwlarrRelease {
    std::optional<std::string> guid;
    std::string title;
    std::int64_t size = 0;  // 0: unknown (see size_known)
    std::optional<std::string> indexer;
    std::int32_t indexerId = 0;
    std::optional<std::string> infoUrl;
    std::optional<std::string> downloadUrl;
    std::optional<std::string> magnetUrl;
    std::optional<std::string> infoHash;
    std::optional<std::int32_t> seeders;
    std::optional<std::int32_t> leechers;
    std::optional<std::string> protocol;
    std::optional<std::string> publishDate;  // Prowlarr's own text, not interpreted
    std::int64_t age = 0;
    std::optional<std::int32_t> grabs;
    std::vector<ProwlarrCategory> categories;
    std::optional<OJson> imdbId;  // passed through in whatever JSON form it came
    std::optional<std::int64_t> tmdbId;
    std::optional<std::int64_t> tvdbId;
    bool operator==(const ProwlarrRelease&) const = default;
};

struct ProwlarrIndexer {
    std::int32_t id = 0;
    std::string name;
    bool enable = false;
    std::optional<std::string> protocol;
    std::optional<std::string> privacy;
    std::optional<OJson> capabilities;  // passed through
    bool operator==(const ProwlarrIndexer&) const = default;
};

// Absent optional values are written as null.
OJson to_json(const ProwlarrCategory& c);
OJson to_json(const ProwlarrRelease& r);
OJson to_json(const ProwlarrIndexer& i);

// Decoding of Prowlarr's JSON. Unknown keys are ignored; a missing required key or a value of the
// wrong type fails with a text naming it. null counts as missing. A release's size is any number;
// one that is not a known size reads as 0.
Result<ProwlarrRelease> release_from_json(const OJson& j);
Result<ProwlarrIndexer> indexer_from_json(const OJson& j);
Result<std::vector<ProwlarrRelease>> releases_from_json(const OJson& j);
Result<std::vector<ProwlarrIndexer>> indexers_from_json(const OJson& j);

// The same, read straight from an answer's text into the records, one element at a time and
// without a document of the whole answer: the same rules and error texts as parsing the text and
// then decoding it (a syntax error anywhere first, then the first element that does not decode).
// With `may_stop_short`, a text that ends inside the list gives the releases complete before its
// end (see ReleasesRead).
struct ReleasesRead {
    std::vector<ProwlarrRelease> releases;
    bool stopped_short = false;
};
Result<ReleasesRead> releases_from_text(std::string_view text, bool may_stop_short = false);
Result<std::vector<ProwlarrIndexer>> indexers_from_text(std::string_view text);

// One indexer's answer to a search.
struct SearchAnswer {
    std::vector<ProwlarrRelease> releases;
    std::size_t bytes = 0;  // of the answer's body, as far as it was read
    bool cut = false;       // the body stopped at the search's byte budget: the releases are
                            // those complete before the cut
};

class ProwlarrClient {
  public:
    // Fails with the not-configured error for "Prowlarr" when the API key is empty.
    static Result<ProwlarrClient> create(const Config& config, const HttpClient& http);

    // The base address without trailing "/" followed by the path.
    std::string url(std::string_view path) const;

    // GET /api/v1/indexer: every configured indexer, in Prowlarr's order. The cancel token bounds
    // the request.
    Result<std::vector<ProwlarrIndexer>> list_indexers(const CancelToken& cancel = {}) const;

    // GET /api/v1/search with query, type=search, limit, offset=0, then one categories and one
    // indexerIds parameter per value. The cancel token bounds the request (its deadline aborts the
    // transfer in flight).
    Result<std::vector<ProwlarrRelease>> search(const std::string& query,
                                                const std::vector<std::int32_t>& categories,
                                                const std::vector<std::int32_t>& indexer_ids,
                                                std::int32_t limit,
                                                const CancelToken& cancel = {}) const;

    // The same search once per indexer id (one indexerIds parameter each), every request sent at
    // once from the calling thread. done(i, result) runs on the calling thread as the search of
    // indexer_ids[i] finishes; cancels[i] bounds it. All answers together read at most what
    // `budget` holds (none: no common bound); an answer that finds it spent is cut.
    using EachDone = std::function<void(std::size_t, Result<SearchAnswer>)>;
    void search_each(const std::string& query, const std::vector<std::int32_t>& categories,
                     const std::vector<std::int32_t>& indexer_ids, std::int32_t limit,
                     const std::vector<CancelToken>& cancels, const EachDone& done,
                     std::shared_ptr<ByteBudget> budget = {}) const;

    // GET /api/v1/indexer/schema: the definitions, passed through.
    Result<std::vector<OJson>> indexer_schema() const;
    // POST /api/v1/indexer with the definition as body; the answer's JSON.
    Result<OJson> add_indexer(const OJson& definition) const;
    // GET /api/v1/indexer/{id}: the indexer's JSON as Prowlarr sent it.
    Result<OJson> get_indexer(std::int32_t id) const;
    // PUT /api/v1/indexer/{id} with the record as body.
    Status update_indexer(std::int32_t id, const OJson& record) const;
    // DELETE /api/v1/indexer/{id}.
    Status remove_indexer(std::int32_t id) const;
    // GET /api/v1/system/status: the JSON object (its "version" text names Prowlarr's version).
    Result<OJson> system_status() const;

    // Sends a request with the X-Api-Key header added and returns the raw answer, whatever its
    // status (a transport failure is the network error). For download addresses and the like.
    Result<HttpResponse> send(HttpRequest req) const;

    // A non-2xx answer as the Prowlarr error (status and the first 300 characters of the body).
    static AppError rejected(const HttpResponse& res);

    const std::string& base_url() const { return base_; }

    const std::string& api_key() const { return key_; }

  private:
    ProwlarrClient(std::string base, std::string key, HttpClient http)
        : base_(std::move(base)), key_(std::move(key)), http_(std::move(http)) {}

    // Sends and requires a 2xx status.
    Result<HttpResponse> checked(HttpRequest req) const;
    // Sends, requires a 2xx status and decodes the body as JSON (failure: the network error).
    Result<OJson> json_call(HttpRequest req) const;
    // The search request (with the key) and the reading of its answer.
    HttpRequest search_request(const std::string& query,
                               const std::vector<std::int32_t>& categories,
                               const std::vector<std::int32_t>& indexer_ids,
                               std::int32_t limit) const;
    static Result<SearchAnswer> search_answer(Result<HttpResponse> res);

    std::string base_;
    std::string key_;
    HttpClient http_;  // shares cookies and connections with the application's client
};

}  // namespace veltrin
