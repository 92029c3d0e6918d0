#pragma once
// Ranking of search results: pure functions that score, fold and sort releases, and the JSON
// forms of the outcome.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/search/parse.h"
#include "core/search/prowlarr.h"

namespace veltrin {

inline constexpr std::int32_t kSearchResultLimit = 100;
inline constexpr std::int32_t kTvCategory = 5000;
inline constexpr std::int32_t kMovieCategory = 2000;

// What a release is, by its categories. The front end reads "tv", "movie" and "other".
enum class ReleaseKind { Tv, Movie, Other };
std::string_view to_string(ReleaseKind k);
// "tv" and "movie" as the page sends them; anything else is Other.
ReleaseKind release_kind_from(std::string_view text);

// What a search asks for: "tv", "movies", or anything else for every category.
enum class SearchKind { All, Tv, Movies };
std::string_view to_string(SearchKind k);
SearchKind search_kind_from(std::string_view text);

// One distinct release; to_json writes the release's 19 keys flat, then parsed, score, dupeCount,
// alsoOn, kind and relevant.
struct RankedRelease {
    ProwlarrRelease release;
    ParsedRelease parsed;
    double score = 0;
    std::int32_t dupeCount = 1;
    std::vector<std::string> alsoOn;
    ReleaseKind kind = ReleaseKind::Other;
    bool relevant = false;
};

struct IndexerOutcome {
    std::int32_t id = 0;
    std::string name;
    std::uint64_t count = 0;
    bool ok = false;
    bool timedOut = false;
    std::int64_t elapsedMs = 0;
    std::optional<std::string> detail;  // for the user, when something about the answer was odd
    bool stopped = false;               // cut short by the user's Stop
};

struct SearchOutcome {
    std::vector<RankedRelease> releases;  // best first
    std::uint64_t totalBeforeDedupe = 0;
    std::vector<IndexerOutcome> indexers;  // in Prowlarr's order
    std::uint64_t bytes_read = 0;          // of all answers together (not written out)
};

OJson to_json(const RankedRelease& r);
OJson to_json(const IndexerOutcome& o);
OJson to_json(const SearchOutcome& s);
// The same document as compact(to_json(s)), written straight to text: several times faster for
// large results.
std::string to_json_text(const SearchOutcome& s);

// Name normalisation: letters and digits (any script) lower-cased letter by letter ("ς" as "σ"),
// with the combining marks that follow them (so "हिन्दी" stays one word); invisible format
// characters dropped; every other run of characters one space. Leading separators vanish, a
// trailing space may remain.
std::string normalize_name(std::string_view text);

// Every word of the normalised query occurs in the normalised title; an empty query matches all.
bool is_relevant(std::string_view title, std::string_view query);

// The ranking score of a release from its name's facts, seeders and size.
double score_release(const ProwlarrRelease& r, const ParsedRelease& p);

// "tv" (a category 5000-5999), else "movie" (2000-2999), else "other".
ReleaseKind release_kind(const ProwlarrRelease& r);

// "hash:" + lower-cased info hash, or "title:" + the title's ASCII letters and digits lower-cased.
std::string fold_key(const ProwlarrRelease& r);

// The categories sent for a kind: Tv 5000, Movies 2000, All none.
std::vector<std::int32_t> categories_for_kind(SearchKind kind);

// Folds the pooled releases (in pool order) into distinct entries and sorts them best first.
std::vector<RankedRelease> rank_releases(std::vector<ProwlarrRelease> pool, std::string_view query);

// A release with what ranking reads of it worked out: its name parsed, its score, kind, relevance
// and fold key. A search scores each answer as it arrives, so folding the pool (again for every
// live update, and once at the end) is left with the cheap part.
struct ScoredRelease {
    ProwlarrRelease release;
    ParsedRelease parsed;
    double score = 0;
    ReleaseKind kind = ReleaseKind::Other;
    bool relevant = false;
    std::string key;  // fold_key
};
std::vector<ScoredRelease> score_releases(std::vector<ProwlarrRelease> releases,
                                          std::string_view query);
// rank_releases over releases scored against the same query.
std::vector<RankedRelease> rank_scored(std::vector<ScoredRelease> pool);

}  // namespace veltrin
