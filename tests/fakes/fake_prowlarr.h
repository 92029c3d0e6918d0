#pragma once
// A stand-in Prowlarr server speaking API v1 over real loopback HTTP (cpp-httplib), for tests,
// benchmarks and demos. It starts on a free 127.0.0.1 port in a background thread.
//
// Routes (every /api/ route needs the key in X-Api-Key or ?apikey=, else 401 with an empty body):
//   GET    /api/v1/indexer            the configured indexers (list order = insertion order)
//   GET    /api/v1/indexer/{id}       one indexer record (404 when unknown)
//   PUT    /api/v1/indexer/{id}       replaces the record with the JSON body (kept whole, id fixed)
//   POST   /api/v1/indexer            adds an indexer from a definition body; answers 201 + record.
//                                     A definition marked with refuse_definition() answers its
//                                     status/body.
//   DELETE /api/v1/indexer/{id}       removes it (404 when unknown)
//   GET    /api/v1/indexer/schema     the definitions (set_definitions)
//   GET    /api/v1/search             query, type (must be "search"), limit, offset, repeated
//   categories
//                                     (a category such as 2000 also takes 2xxx) and repeated
//                                     indexerIds (none: every enabled indexer). Each served release
//                                     gets its indexer's name and id. Faults of the searched
//                                     indexers apply.
//   GET    /api/v1/system/status      {"appName": "Prowlarr", "version": ..., ...}
//   GET    /fake/state                {"openSearches": n} (no key): delayed searches still open.
//                                     A delayed search sends white space while it waits.
// Download links (no key needed; requests are recorded with the key they carried):
//   GET /download/torrent/{name}      200, a small valid single-file torrent
//   (application/x-bittorrent) GET /download/magnet/{hash}       301 to
//   "magnet:?xt=urn:btih:{hash}&dn=fake" GET /download/magnet-body/{hash}  200, the magnet link as
//   a text body GET /download/elsewhere/{name}    302 to {redirect_base}/download/torrent/{name};
//   redirect_base is
//                                     "http://localhost:{port}" (another host name, same server)
//                                     unless set
//   GET /download/junk                200, an HTML page (not a torrent)
// A proxy in front (any method, no key needed): /moved/{path} answers 308 to /{path} on this
// server; /away/{path} answers 307 to {redirect_base}/{path}.
// In release objects, the text "{base}" in any string is replaced by the server's address when
// served.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "support/loopback_server.h"

namespace httplib {
class Server;
}

namespace veltrin::fake {

using Fault = veltrin::test::Fault;

struct Indexer {
    std::int32_t id = 0;  // 0: the next free id
    std::string name;
    bool enable = true;
    std::string protocol = "torrent";
    std::string privacy = "public";
    std::vector<OJson> releases;   // served for matching searches
    bool match_any_query = false;  // serve the releases whatever the query text
    Fault fault{};                 // applied to searches that ask this indexer
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;   // path with the raw query string, as sent
    std::string api_key;  // X-Api-Key header (empty when missing)
    std::string body{};
};

class FakeProwlarr {
  public:
    explicit FakeProwlarr(std::string api_key = "test-api-key", int port = 0,
                          std::string host = "127.0.0.1");
    ~FakeProwlarr();
    FakeProwlarr(const FakeProwlarr&) = delete;
    FakeProwlarr& operator=(const FakeProwlarr&) = delete;

    std::string url() const;  // "http://127.0.0.1:{port}"
    int port() const { return server_.port(); }
    const std::string& api_key() const { return api_key_; }

    std::int32_t add_indexer(Indexer ix);  // returns its id
    void set_releases(std::int32_t id, std::vector<OJson> releases);
    void set_fault(std::int32_t id, Fault f);
    // A fault for every request to one path (for example "/api/v1/indexer",
    // "/api/v1/system/status" or a download link's path); an empty Fault clears it.
    void set_route_fault(const std::string& path, Fault f);
    void set_definitions(std::vector<OJson> defs);
    // Adding this definition answers status + body (for example a CloudFlare refusal).
    void refuse_definition(const std::string& name, int status, std::string body);
    void set_redirect_base(std::string base);
    void set_version(std::string v);

    // The stored record of an indexer (what GET /api/v1/indexer/{id} answers).
    std::optional<OJson> indexer_record(std::int32_t id) const;
    std::size_t indexer_count() const;
    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // The most search requests that were in progress at the same moment (since the last clear).
    int max_concurrent_searches() const { return max_in_flight_.load(); }
    // Delayed search answers still being sent (a client that closes its connection ends one).
    int open_searches() const { return open_searches_.load(); }

    void stop();

  private:
    struct Stored {
        Indexer ix;
        OJson record;  // what the indexer endpoints read and write
    };
    void install_routes();
    static OJson served(OJson release, const std::string& indexer, std::int32_t indexer_id,
                        const std::string& base);

    std::string api_key_;
    veltrin::test::LoopbackServer server_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
    std::atomic<int> open_searches_{0};

    mutable std::mutex mu_;
    std::vector<Stored> indexers_;
    std::int32_t next_id_ = 1;
    std::vector<OJson> definitions_;
    std::map<std::string, std::pair<int, std::string>> refusals_;
    std::map<std::string, Fault> route_faults_;
    std::string redirect_base_;
    std::string version_ = "1.24.3.4754";
    std::vector<RecordedRequest> requests_;
};

// ---- builders ----

// A release object as Prowlarr sends it (with a few keys Veltrin ignores). hash may be empty
// (then no infoHash and no magnetUrl). downloadUrl points at this server's torrent link.
OJson make_release(const std::string& title, std::int64_t size, std::optional<std::int32_t> seeders,
                   const std::string& hash, std::vector<std::int32_t> categories);

// A definition object as /api/v1/indexer/schema lists it.
OJson make_definition(const std::string& name, const std::string& privacy,
                      const std::string& protocol, const std::string& description,
                      const std::string& language = "en-US");

// The demo data: several public indexers with movies and TV in varied qualities and a few
// duplicates across indexers, one disabled indexer, and a catalogue of definitions in which
// "1337x" and "EZTV" are refused with a CloudFlare error.
void load_demo_fixture(FakeProwlarr& p);

// Adds ceil(n / 100) indexers named "Bulk 01", "Bulk 02", ... that answer every query with 100
// distinct releases each (n in total).
void load_bulk(FakeProwlarr& p, int n);

// A small valid single-file bencoded torrent.
std::string make_torrent_file(const std::string& name);

}  // namespace veltrin::fake
