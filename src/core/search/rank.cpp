/*
 * Scores, classifies, folds and orders Prowlarr releases for a search. score_releases parses each
 * title, scores it from resolution, source, the proper flag, seeders and size, sets its kind from
 * category ids, tests it against the query's normalised words and computes a fold key. rank_scored
 * then folds entries that share a key, keeping the best-seeded copy and listing the other
 * indexers, and sorts by score from high to low with ties kept in input order. The to_json
 * overloads write ranked releases and search outcomes.
 */
#include "core/search/rank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "core/base/text.h"

namespace veltrin {

namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Moves only A to Z down by 32 to a to z; every other byte, non-ASCII included, is returned
// unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// 2160p gives 34, 1080p 30 and 720p 14. Any other text, 576p and 480p included, and an absent
// value give 0.
double resolution_points(const std::optional<std::string>& r) {
    if (!r) return 0;
    if (*r == "2160p") return 34;
    if (*r == "1080p") return 30;
    if (*r == "720p") return 14;
    return 0;
}

// A linear lookup by exact text. Sources that are not listed, and an absent source, give 0, while
// screener, telesync, telecine and camera sources subtract points.
double source_points(const std::optional<std::string>& s) {
    if (!s) return 0;
    static const std::pair<const char*, double> table[] = {
        {"Remux", 16}, {"BluRay", 13}, {"WEB-DL", 11}, {"WEBRip", 8}, {"HDTV", 4},
        {"DVD", 2},    {"SCR", -30},   {"TS", -40},    {"TC", -40},   {"CAM", -50},
    };
    for (const auto& [name, pts] : table)
        if (*s == name) return pts;
    return 0;
}

// True only for a present, non-empty text, so an empty indexer name or an empty hash counts as
// absent.
bool named(const std::optional<std::string>& s) {
    return s && !s->empty();
}

// Adds a name only once, keeping first-seen order.
void add_also_on(std::vector<std::string>& also_on, const std::string& name) {
    if (std::find(also_on.begin(), also_on.end(), name) == also_on.end()) also_on.push_back(name);
}

}  // namespace

// ---- pure ranking ----

namespace {

// Lowercases letters and digits and turns every run of other characters into one space. Leading
// separators are dropped because a space is written only after a word character, but a single
// trailing space can remain: "  Show.Name! " becomes "show name ".
void normalize_into(std::string& out, std::string_view text) {
    out.clear();
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // Plain ASCII (most names): written straight into the buffer, never longer than the text.
        out.resize(text.size());
        char* o = out.data();
        std::size_t n = 0;
        for (char c : text) {
            if (ascii_alnum(static_cast<unsigned char>(c)))
                o[n++] = ascii_lower(c);
            else if (n > 0 && o[n - 1] != ' ')
                o[n++] = ' ';
        }
        out.resize(n);
        return;
    }
    // Mixed text is handled byte by byte while it is ASCII and code point by code point otherwise,
    // with the same single-space rule.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {  // ASCII fast path
            ++pos;
            if (ascii_alnum(b)) {
                out += ascii_lower(static_cast<char>(b));
            } else if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
            continue;
        }
        // next_code_point takes pos by reference and must move it past the sequence it reads, or
        // this loop would not end.
        char32_t cp = unicode::next_code_point(text, pos);
        switch (unicode::word_role(cp)) {
            case unicode::WordRole::letter:
                // A final sigma is the same letter: "οδος" finds "ΟΔΟΣ".
                unicode::append_lower(out, cp == 0x3C2 ? 0x3C3 : cp);
                break;
            case unicode::WordRole::mark:
                // A vowel sign, virama or accent continues the word before it; after a
                // separator it is dropped with the separator.
                if (!out.empty() && out.back() != ' ') unicode::append_lower(out, cp);
                break;
            case unicode::WordRole::format:
                break;  // joiners and direction marks neither join nor split words
            case unicode::WordRole::separator:
                if (!out.empty() && out.back() != ' ') out += ' ';
                break;
        }
    }
}

}  // namespace

std::string normalize_name(std::string_view text) {
    std::string out;
    normalize_into(out, text);
    return out;
}

// For example, a 1080p WEB-DL PROPER with 10 seeders and a 2 GB size scores 30 + 11 + 3 + 2·ln(11)
// ≈ 4.80 + 0.3·10 = 3, about 51.8 in total.
double score_release(const ProwlarrRelease& r, const ParsedRelease& p) {
    double score = 0;
    score += resolution_points(p.resolution);
    score += source_points(p.source);
    if (p.proper) score += 3;
    // A negative or missing seeder count counts as 0. The linear term stops growing at 500
    // seeders, where it is worth 150, while the log term keeps rising.
    double s = std::max(r.seeders.value_or(0), 0);
    score += 2.0 * std::log(1.0 + s) + 0.3 * std::min(s, 500.0);
    // Only a known size below 80,000,000 bytes is penalised; 0 means unknown and is left alone.
    if (r.size >= 1 && r.size <= 79'999'999) score += -25;
    return score;
}

std::string_view to_string(ReleaseKind k) {
    switch (k) {
        case ReleaseKind::Tv:
            return "tv";
        case ReleaseKind::Movie:
            return "movie";
        case ReleaseKind::Other:
            break;
    }
    return "other";
}

// Any text other than "tv" and "movie", an empty one included, maps to Other.
ReleaseKind release_kind_from(std::string_view text) {
    if (text == "tv") return ReleaseKind::Tv;
    if (text == "movie") return ReleaseKind::Movie;
    return ReleaseKind::Other;
}

std::string_view to_string(SearchKind k) {
    switch (k) {
        case SearchKind::Tv:
            return "tv";
        case SearchKind::Movies:
            return "movies";
        case SearchKind::All:
            break;
    }
    return "all";
}

// Any text other than "tv" and "movies" maps to All.
SearchKind search_kind_from(std::string_view text) {
    if (text == "tv") return SearchKind::Tv;
    if (text == "movies") return SearchKind::Movies;
    return SearchKind::All;
}

// A category in 5000–5999 returns Tv at once, even if a 2000–2999 category came earlier; otherwise
// any 2000–2999 category makes the release a Movie. Categories [2040, 5030] give Tv, [2040] gives
// Movie, and none gives Other.
ReleaseKind release_kind(const ProwlarrRelease& r) {
    bool movie = false;
    for (const auto& c : r.categories) {
        if (c.id >= 5000 && c.id <= 5999) return ReleaseKind::Tv;
        if (c.id >= 2000 && c.id <= 2999) movie = true;
    }
    return movie ? ReleaseKind::Movie : ReleaseKind::Other;
}

// Releases whose info hashes match case-insensitively fold together. Without a hash, the title's
// ASCII letters and digits, lowercased, form the key, so "Show.Name.S01E02" and "show name s01e02"
// match, and non-ASCII bytes are dropped. The "hash:" and "title:" prefixes keep the two kinds of
// key apart.
std::string fold_key(const ProwlarrRelease& r) {
    std::string key;
    if (named(r.infoHash)) {
        const std::string& h = *r.infoHash;
        key.resize(5 + h.size());
        std::memcpy(key.data(), "hash:", 5);
        for (std::size_t i = 0; i < h.size(); ++i) key[5 + i] = ascii_lower(h[i]);
        return key;
    }
    key.resize(6 + r.title.size());
    std::memcpy(key.data(), "title:", 6);
    std::size_t n = 6;
    for (char c : r.title)
        if (ascii_alnum(static_cast<unsigned char>(c))) key[n++] = ascii_lower(c);
    key.resize(n);
    return key;
}

// All gives an empty list, so search_request adds no categories parameter.
std::vector<std::int32_t> categories_for_kind(SearchKind kind) {
    switch (kind) {
        case SearchKind::Tv:
            return {kTvCategory};
        case SearchKind::Movies:
            return {kMovieCategory};
        case SearchKind::All:
            break;
    }
    return {};
}

namespace {

// The normalised words of a query, for testing many titles against it.
struct QueryWords {
    // Splits the normalised query on spaces. The end > start test skips the empty piece a trailing
    // space would leave.
    explicit QueryWords(std::string_view query) {
        std::string q = normalize_name(query);
        std::size_t start = 0;
        while (start < q.size()) {
            std::size_t end = q.find(' ', start);
            if (end == std::string::npos) end = q.size();
            if (end > start) words.push_back(q.substr(start, end - start));
            start = end + 1;
        }
    }
    // Each query word must occur as a substring of the normalised title, in any order. "name show"
    // matches "Show.Name", and "show" also matches "Showcase". An empty query matches every title.
    // Because buffer is shared and mutable, one QueryWords must not be used from two threads at
    // once.
    bool matches(std::string_view title) const {
        if (words.empty()) return true;
        normalize_into(buffer, title);  // one buffer for every title: no allocation each
        for (const auto& w : words)
            if (buffer.find(w) == std::string::npos) return false;
        return true;
    }
    std::vector<std::string> words;
    mutable std::string buffer;
};

}  // namespace

// Each entry is filled in place. Its parse, score, kind, relevance and key all read raw before raw
// is moved into s.release, which is why the move comes last.
std::vector<ScoredRelease> score_releases(std::vector<ProwlarrRelease> releases,
                                          std::string_view query) {
    const QueryWords words(query);
    std::vector<ScoredRelease> out;
    out.reserve(releases.size());
    for (auto& raw : releases) {
        ScoredRelease& s = out.emplace_back();
        s.parsed = parse_release(raw.title);
        s.score = score_release(raw, s.parsed);
        s.kind = release_kind(raw);
        s.relevant = words.matches(raw.title);
        s.key = fold_key(raw);
        s.release = std::move(raw);
    }
    return out;
}

// The keys in by_key are views into the pool's key strings. Only parsed and release are moved out
// of the pool, never key, so the views stay valid.
std::vector<RankedRelease> rank_scored(std::vector<ScoredRelease> pool) {
    std::vector<RankedRelease> entries;
    entries.reserve(pool.size());
    std::unordered_map<std::string_view, std::size_t> by_key;
    by_key.reserve(pool.size());
    for (auto& raw : pool) {
        auto [it, fresh] = by_key.try_emplace(raw.key, entries.size());  // the pool outlives this
        if (fresh) {
            RankedRelease& e = entries.emplace_back();
            e.parsed = std::move(raw.parsed);
            e.score = raw.score;
            e.kind = raw.kind;
            e.relevant = raw.relevant;
            e.release = std::move(raw.release);
            continue;
        }
        // dupeCount counts the extra copies, so a release seen three times has 2. A copy from a
        // different, named indexer is added to alsoOn.
        RankedRelease& e = entries[it->second];
        const ProwlarrRelease& r = raw.release;
        e.dupeCount += 1;
        if (named(r.indexer) && *r.indexer != e.release.indexer.value_or(std::string()))
            add_also_on(e.alsoOn, *r.indexer);
        // Only strictly more seeders replace the kept copy; on a tie the first copy stays.
        if (r.seeders.value_or(0) > e.release.seeders.value_or(0)) {
            // The better-seeded copy takes the entry's place; the kind stays the first copy's.
            if (named(e.release.indexer)) add_also_on(e.alsoOn, *e.release.indexer);
            e.parsed = std::move(raw.parsed);
            e.score = raw.score;
            e.relevant = raw.relevant;
            // The new winner's own indexer is taken out of alsoOn, so the list never names the
            // kept copy's indexer.
            if (r.indexer) std::erase(e.alsoOn, *r.indexer);
            e.release = std::move(raw.release);
        }
    }
    // Sort positions rather than the large entries themselves; equal scores keep their order.
    std::vector<std::pair<double, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].score, i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<RankedRelease> sorted;
    sorted.reserve(entries.size());
    for (const auto& [score, i] : order) sorted.push_back(std::move(entries[i]));
    return sorted;
}

std::vector<RankedRelease> rank_releases(std::vector<ProwlarrRelease> pool,
                                         std::string_view query) {
    return rank_scored(score_releases(std::move(pool), query));
}

// Builds a fresh QueryWords on each call; score_releases reuses one across all titles instead.
bool is_relevant(std::string_view title, std::string_view query) {
    return QueryWords(query).matches(title);
}

// ---- JSON ----

OJson to_json(const RankedRelease& r) {
    // Starts from the release's own 19 keys and adds the ranking fields after them.
    OJson j = to_json(r.release);
    j["parsed"] = to_json(r.parsed);
    j["score"] = r.score;
    j["dupeCount"] = r.dupeCount;
    j["alsoOn"] = r.alsoOn;
    j["kind"] = to_string(r.kind);
    j["relevant"] = r.relevant;
    return j;
}

OJson to_json(const IndexerOutcome& o) {
    OJson j = OJson::object();
    j["id"] = o.id;
    j["name"] = o.name;
    j["count"] = o.count;
    j["ok"] = o.ok;
    j["timedOut"] = o.timedOut;
    j["stopped"] = o.stopped;
    j["elapsedMs"] = o.elapsedMs;
    j["detail"] = or_null(o.detail);
    return j;
}

// Releases and indexer outcomes are written in their stored order.
OJson to_json(const SearchOutcome& s) {
    OJson j = OJson::object();
    OJson rel = OJson::array();
    for (const auto& r : s.releases) rel.push_back(to_json(r));
    j["releases"] = std::move(rel);
    j["totalBeforeDedupe"] = s.totalBeforeDedupe;
    OJson idx = OJson::array();
    for (const auto& o : s.indexers) idx.push_back(to_json(o));
    j["indexers"] = std::move(idx);
    return j;
}

}  // namespace veltrin
