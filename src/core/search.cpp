/*
 * Runs one search across the enabled Prowlarr indexers at once, folds their answers into ranked
 * releases and writes the outcome as JSON. aggregated_search gives each indexer a slot and a
 * cancel token cut at the time limit, fills the slots from search_each's completions, then pools
 * the releases in slot order for rank_releases. Ranking folds copies of one release by info hash
 * or title and scores each entry from its parsed name, seeders and size. It marks an entry
 * relevant when every query word appears in its title and sorts by score. to_json builds a
 * document tree, while to_json_text writes text straight into one string through Writer.
 */
#include "core/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "core/unicode.h"

namespace veltrin {

namespace {

// A failed request whose token has no more than this left counts as timed out rather than failed.
constexpr Millis kDeadlineSlack{25};

bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Only 'A'..'Z' shift; other bytes, including those of UTF-8 sequences, pass unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Only the six ASCII white-space characters are trimmed.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        char32_t cp = unicode::next_code_point(s, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
                else
                    out.append(s.substr(at, pos - at));
        }
    }
    out += '"';
    return out;
}

double resolution_points(const std::optional<std::string>& r) {
    if (!r) return 0;
    if (*r == "2160p") return 34;
    if (*r == "1080p") return 30;
    if (*r == "720p") return 14;
    return 0;
}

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

bool named(const std::optional<std::string>& s) {
    return s && !s->empty();
}

void add_also_on(std::vector<std::string>& also_on, const std::string& name) {
    if (std::find(also_on.begin(), also_on.end(), name) == also_on.end()) also_on.push_back(name);
}

}  // namespace

// ---- pure ranking ----

namespace {

// Letters and digits are lower-cased and every run of other characters becomes one space, none at
// the start; one may stay at the end: "The.Show--S01!" gives "the show s01 ". out is cleared
// first, so one buffer can serve many texts.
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
        // Outside ASCII, code points are judged and lower-cased by the unicode helpers.
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_alphanumeric(cp))
            unicode::append_lower(out, cp);
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
}

}  // namespace

std::string normalize_name(std::string_view text) {
    std::string out;
    normalize_into(out, text);
    return out;
}

// Points: 2160p 34, 1080p 30, 720p 14; the source from the table; 3 for a proper. Seeders (missing
// or negative as 0) add 2·ln(1+s) plus 0.3 per seeder up to 500, and sizes from 1 to 79,999,999
// bytes lose 25, while size 0 does not. Example: 1080p BluRay proper, 10 seeders, 2 GB:
// 30+13+3+4.80+3 = 53.80.
double score_release(const ProwlarrRelease& r, const ParsedRelease& p) {
    double score = 0;
    score += resolution_points(p.resolution);
    score += source_points(p.source);
    if (p.proper) score += 3;
    double s = std::max(r.seeders.value_or(0), 0);
    score += 2.0 * std::log(1.0 + s) + 0.3 * std::min(s, 500.0);
    if (r.size >= 1 && r.size <= 79'999'999) score += -25;
    return score;
}

// A category in 5000..5999 makes it tv at once, even after a movie category; otherwise one in
// 2000..2999 makes it a movie. Categories {2040, 5030} give "tv".
std::string release_kind(const ProwlarrRelease& r) {
    bool movie = false;
    for (const auto& c : r.categories) {
        if (c.id >= 5000 && c.id <= 5999) return "tv";
        if (c.id >= 2000 && c.id <= 2999) movie = true;
    }
    return movie ? "movie" : "other";
}

// A non-empty info hash wins and folds case; otherwise only the title's ASCII letters and digits
// count, lower-cased, so "The.Show S01" and "the show s01" share a key and non-ASCII bytes drop
// out. The prefixes keep hash keys apart from title keys.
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

// Only "tv" and "movies" map to a category; any other kind gives an empty list.
std::vector<std::int32_t> categories_for_kind(std::string_view kind) {
    if (kind == "tv") return {kTvCategory};
    if (kind == "movies") return {kMovieCategory};
    return {};
}

namespace {

// The normalised words of a query, for testing many titles against it.
struct QueryWords {
    // Words split on the single spaces normalize_name leaves; the trailing space yields no empty
    // word.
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
    // Each word is looked for as a substring, so "show" matches "shows"; an empty query matches
    // every title. The shared buffer means one QueryWords must not be used from two threads at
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

// Copies fold on fold_key, and the first copy creates the entry. Each later copy raises dupeCount
// and adds its indexer to alsoOn when it differs from the entry's. It takes the entry over when it
// has strictly more seeders. Example: X with 5 seeders, Y with 9, X with 3: Y's copy wins,
// dupeCount is 2, alsoOn is [X].
std::vector<RankedRelease> rank_releases(std::vector<ProwlarrRelease> pool,
                                         std::string_view query) {
    const QueryWords words(query);
    std::vector<RankedRelease> entries;
    entries.reserve(pool.size());
    std::unordered_map<std::string, std::size_t> by_key;
    by_key.reserve(pool.size());
    for (auto& raw : pool) {
        auto [it, fresh] = by_key.try_emplace(fold_key(raw), entries.size());
        if (fresh) {
            RankedRelease& e = entries.emplace_back();
            e.parsed = parse_release(raw.title);
            e.score = score_release(raw, e.parsed);
            e.kind = release_kind(raw);
            e.relevant = words.matches(raw.title);
            e.release = std::move(raw);
            continue;
        }
        RankedRelease& e = entries[it->second];
        e.dupeCount += 1;
        if (named(raw.indexer) && *raw.indexer != e.release.indexer.value_or(std::string()))
            add_also_on(e.alsoOn, *raw.indexer);
        if (raw.seeders.value_or(0) > e.release.seeders.value_or(0)) {
            // The better-seeded copy takes the entry's place; the kind stays the first copy's.
            if (named(e.release.indexer)) add_also_on(e.alsoOn, *e.release.indexer);
            e.parsed = parse_release(raw.title);
            e.score = score_release(raw, e.parsed);
            e.relevant = words.matches(raw.title);
            // The winning copy's indexer leaves alsoOn, where it may have been added just above.
            if (raw.indexer) std::erase(e.alsoOn, *raw.indexer);
            e.release = std::move(raw);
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

// Builds the query words on every call; rank_releases keeps one QueryWords for the whole pool.
bool is_relevant(std::string_view title, std::string_view query) {
    return QueryWords(query).matches(title);
}

// ---- JSON ----

OJson to_json(const RankedRelease& r) {
    OJson j = to_json(r.release);
    j["parsed"] = to_json(r.parsed);
    j["score"] = r.score;
    j["dupeCount"] = r.dupeCount;
    j["alsoOn"] = r.alsoOn;
    j["kind"] = r.kind;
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
    j["elapsedMs"] = o.elapsedMs;
    return j;
}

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

// ---- direct JSON text ----

namespace {

// fresh_ decides the commas: after an open or a key the next item gets none, after a value or a
// close it gets one, and close writes none. Keys and values must come in pairs: open('{'),
// key("a"), integer(1), key("b") writes {"a":1,"b":.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void raw(std::string_view s) { out_.append(s); }
    void key(std::string_view k) {
        sep();
        out_ += '"';
        out_.append(k);  // keys are plain ASCII
        out_ += "\":";
        fresh_ = true;
    }
    void open(char c) {
        sep();
        out_ += c;
        fresh_ = true;
    }
    void close(char c) {
        out_ += c;
        fresh_ = false;
    }
    void value(std::string_view v) {
        sep();
        out_.append(v);
    }
    void null() { value("null"); }
    void boolean(bool b) { value(b ? "true" : "false"); }
    template <typename Int>
    void integer(Int v) {
        sep();
        fmt::format_int digits(v);
        out_.append(digits.data(), digits.size());
    }
    // JSON has no NaN or infinity, so those become null; a whole number below 1e15 keeps a ".0"
    // (30 gives 30.0), and anything else takes fmt's shortest form.
    void number(double v) {
        sep();
        if (!std::isfinite(v)) {
            out_ += "null";
        } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
            fmt::format_to(std::back_inserter(out_), "{:.1f}", v);
        } else {
            fmt::format_to(std::back_inserter(out_), "{}", v);
        }
    }
    void string(std::string_view s) {
        sep();
        out_ += '"';
        std::size_t pos = 0, run = 0;
        while (pos < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++pos;
                continue;
            }
            out_.append(s.substr(run, pos - run));
            if (c < 0x80) {
                switch (c) {
                    case '"':
                        out_ += "\\\"";
                        break;
                    case '\\':
                        out_ += "\\\\";
                        break;
                    case '\b':
                        out_ += "\\b";
                        break;
                    case '\f':
                        out_ += "\\f";
                        break;
                    case '\n':
                        out_ += "\\n";
                        break;
                    case '\r':
                        out_ += "\\r";
                        break;
                    case '\t':
                        out_ += "\\t";
                        break;
                    default:
                        fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
                }
                ++pos;
            } else {
                std::size_t at = pos;
                char32_t cp = unicode::next_code_point(s, pos);
                if (cp == 0xFFFD && pos - at == 1)
                    out_ += "\xEF\xBF\xBD";  // an invalid byte
                else
                    out_.append(s.substr(at, pos - at));
            }
            run = pos;
        }
        out_.append(s.substr(run));
        out_ += '"';
    }
    void opt(const std::optional<std::string>& v) { v ? string(*v) : null(); }
    template <typename Int>
    void opt(const std::optional<Int>& v) {
        v ? integer(*v) : null();
    }

  private:
    void sep() {
        if (!fresh_) out_ += ',';
        fresh_ = false;
    }
    std::string& out_;
    bool fresh_ = true;
};

void write_release(Writer& w, const RankedRelease& e) {
    const ProwlarrRelease& r = e.release;
    w.open('{');
    // Each pair is two calls joined by the comma operator, which runs the key first; the field
    // order here is the order of the text.
    w.key("guid"), w.opt(r.guid);
    w.key("title"), w.string(r.title);
    w.key("size"), w.integer(r.size);
    w.key("indexer"), w.opt(r.indexer);
    w.key("indexerId"), w.integer(r.indexerId);
    w.key("infoUrl"), w.opt(r.infoUrl);
    w.key("downloadUrl"), w.opt(r.downloadUrl);
    w.key("magnetUrl"), w.opt(r.magnetUrl);
    w.key("infoHash"), w.opt(r.infoHash);
    w.key("seeders"), w.opt(r.seeders);
    w.key("leechers"), w.opt(r.leechers);
    w.key("protocol"), w.opt(r.protocol);
    w.key("publishDate"), w.opt(r.publishDate);
    w.key("age"), w.integer(r.age);
    w.key("grabs"), w.opt(r.grabs);
    w.key("categories"), w.open('[');
    for (const auto& c : r.categories) {
        w.open('{');
        w.key("id"), w.integer(c.id);
        w.key("name"), w.opt(c.name);
        w.close('}');
    }
    w.close(']');
    // imdbId arrives in any JSON form: null or missing is written null, a string as a string, a
    // signed integer as digits; unsigned and anything else go through compact unchanged, so an
    // unsigned above the int64 range is not narrowed.
    w.key("imdbId");
    if (!r.imdbId || r.imdbId->is_null())
        w.null();
    else if (r.imdbId->is_string())
        w.string(r.imdbId->get_ref<const std::string&>());
    else if (r.imdbId->is_number_integer() && !r.imdbId->is_number_unsigned())
        w.integer(r.imdbId->get<std::int64_t>());
    else
        w.value(compact(*r.imdbId));  // any other form, as it came
    w.key("tmdbId"), w.opt(r.tmdbId);
    w.key("tvdbId"), w.opt(r.tvdbId);
    const ParsedRelease& p = e.parsed;
    w.key("parsed"), w.open('{');
    w.key("resolution"), w.opt(p.resolution);
    w.key("source"), w.opt(p.source);
    w.key("codec"), w.opt(p.codec);
    w.key("audio"), w.opt(p.audio);
    w.key("hdr"), w.opt(p.hdr);
    w.key("group"), w.opt(p.group);
    w.key("season"), w.opt(p.season);
    w.key("episode"), w.opt(p.episode);
    w.key("year"), w.opt(p.year);
    w.key("proper"), w.boolean(p.proper);
    w.key("seasonPack"), w.boolean(p.seasonPack);
    w.key("cleanTitle"), w.string(p.cleanTitle);
    w.close('}');
    w.key("score"), w.number(e.score);
    w.key("dupeCount"), w.integer(e.dupeCount);
    w.key("alsoOn"), w.open('[');
    for (const auto& a : e.alsoOn) w.string(a);
    w.close(']');
    w.key("kind"), w.string(e.kind);
    w.key("relevant"), w.boolean(e.relevant);
    w.close('}');
}

}  // namespace

std::string to_json_text(const SearchOutcome& s) {
    std::string out;
    out.reserve(256 + s.releases.size() * 900);
    Writer w(out);
    w.open('{');
    w.key("releases"), w.open('[');
    for (const auto& e : s.releases) write_release(w, e);
    w.close(']');
    w.key("totalBeforeDedupe"), w.integer(s.totalBeforeDedupe);
    w.key("indexers"), w.open('[');
    for (const auto& o : s.indexers) {
        w.open('{');
        w.key("id"), w.integer(o.id);
        w.key("name"), w.string(o.name);
        w.key("count"), w.integer(o.count);
        w.key("ok"), w.boolean(o.ok);
        w.key("timedOut"), w.boolean(o.timedOut);
        w.key("elapsedMs"), w.integer(o.elapsedMs);
        w.close('}');
    }
    w.close(']');
    w.close('}');
    return out;
}

// ---- the search ----

Result<SearchOutcome> aggregated_search(const ProwlarrClient& client, const SearchRequest& req,
                                        Millis limit, const CancelToken& stop) {
    const auto categories = categories_for_kind(req.kind);
    // Failing to list the indexers fails the whole search.
    auto all = TRY(client.list_indexers());

    std::vector<ProwlarrIndexer> kept;
    // An absent or empty id list means every enabled indexer; a disabled one is left out even when
    // named by id.
    const bool by_id = req.indexer_ids && !req.indexer_ids->empty();
    for (auto& ix : all) {
        if (!ix.enable) continue;
        if (by_id && std::find(req.indexer_ids->begin(), req.indexer_ids->end(), ix.id) ==
                         req.indexer_ids->end())
            continue;
        kept.push_back(std::move(ix));
    }

    // Completions arrive in finishing order and write slot i, so indexers and pooled releases keep
    // the order of kept whatever order they finish in.
    struct Slot {
        IndexerOutcome outcome;
        std::vector<ProwlarrRelease> releases;
    };
    // Indexers get the trimmed query; ranking later uses req.query as given, whose surrounding
    // white space normalisation ignores.
    const std::string text(trim(req.query));
    std::vector<Slot> slots(kept.size());
    std::vector<std::int32_t> ids;
    std::vector<CancelToken> tokens;
    ids.reserve(kept.size());
    tokens.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        slots[i].outcome.id = kept[i].id;
        slots[i].outcome.name = kept[i].name;
        ids.push_back(kept[i].id);
        // Each request gets a token of its own, made from stop with the limit.
        tokens.push_back(stop.child_with_timeout(limit));
    }
    // Every indexer is asked at once (one event loop drives all the requests); none waits
    // behind another, and each is cut at the limit on its own.
    const auto start = SteadyClock::now();
    client.search_each(
        text, categories, ids, kSearchResultLimit, tokens,
        [&](std::size_t i, Result<std::vector<ProwlarrRelease>> found) {
            Slot& slot = slots[i];
            // elapsedMs is taken when this indexer finishes, counted from just before the requests
            // go out.
            slot.outcome.elapsedMs =
                std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count();
            if (found) {
                slot.outcome.ok = true;
                slot.outcome.count = found->size();
                slot.releases = std::move(*found);
            } else if (found.error().kind == AppError::Kind::Http &&
                       tokens[i].remaining() <= kDeadlineSlack) {
                // Cut at the limit (the HTTP layer may stop a hair before the deadline).
                slot.outcome.timedOut = true;
            } else {
                // Any other failure is only logged; the slot stays neither ok nor timed out, with
                // no releases.
                diag(fmt::format("indexer {} failed: {}", kept[i].name, found.error().message()));
            }
        });

    SearchOutcome out;
    bool any_answered = false;
    std::size_t total = 0;
    for (const auto& s : slots) {
        any_answered = any_answered || s.outcome.ok || s.outcome.timedOut;
        total += s.releases.size();
    }
    // The search fails only when there were indexers and none answered or timed out; with no
    // indexer at all it succeeds empty, and one timed-out indexer is enough to go on.
    if (!slots.empty() && !any_answered)
        return fail(AppError::other("all indexers failed — is Prowlarr healthy?"));

    std::vector<ProwlarrRelease> pool;
    pool.reserve(total);
    for (auto& s : slots) {
        for (auto& r : s.releases) pool.push_back(std::move(r));
        out.indexers.push_back(std::move(s.outcome));
    }
    // The count before copies fold: 3 copies of one release give 3 here and one entry with
    // dupeCount 2.
    out.totalBeforeDedupe = pool.size();
    diag(fmt::format("search {} kind={} -> {} raw results", debug_quoted(req.query), req.kind,
                     pool.size()));
    out.releases = rank_releases(std::move(pool), req.query);
    return out;
}

Result<SearchOutcome> aggregated_search(AppState& app, const SearchRequest& req) {
    // The config is copied and a client built for every search; the limit and stop token come from
    // the app.
    const Config config = app.config();
    auto client = TRY(ProwlarrClient::create(config, app.client));
    return aggregated_search(client, req, app.timings.indexer_limit, app.shutdown);
}

}  // namespace veltrin
