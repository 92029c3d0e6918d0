/*
 * Writes a SearchOutcome as compact JSON text by appending straight into one string, with no
 * intermediate JSON tree. A small Writer tracks where commas belong, so callers emit keys and
 * values in sequence and the separators fall out. write_release spells out each release's keys in
 * a fixed order, and to_json_text wraps the releases, the total and the indexer outcomes in the
 * top object. Strings are escaped byte by byte, and invalid UTF-8 is replaced by U+FFFD.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/text.h"
#include "core/search/rank.h"

namespace veltrin {

namespace {

// Appends JSON tokens to a borrowed string, which must outlive the Writer. fresh_ is true right
// after an opening bracket or a key, when the next token must not be preceded by a comma; every
// other token sets it false, so the following sibling gets one.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void raw(std::string_view s) { out_.append(s); }
    // fresh_ stays set after the colon, so the value that follows gets no comma.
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
    // No sep() here, because a closing bracket never takes a comma; the bracket does complete a
    // value, though, so the next sibling gets one.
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
    void number(double v) {
        sep();
        // JSON has no NaN or infinity, so those are written as null.
        if (!std::isfinite(v)) {
            out_ += "null";
        } else {
            // The shortest text that reads back as the same number; whole numbers keep a ".0".
            // (std::to_chars rather than fmt: clang builds against the system's fmt printed one
            // significant digit here.)
            char text[64];
            // Whole values below 1e15 are written fixed with one decimal, e.g. 3 as "3.0" and -12
            // as "-12.0". Larger whole values take the shortest form (1e300 as "1e+300"), which
            // keeps the text inside the 64-byte buffer.
            const bool whole = v == std::floor(v) && std::fabs(v) < 1e15;
            auto done =
                whole ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1)
                      : std::to_chars(text, text + sizeof text, v);
            out_.append(text, done.ptr);
        }
    }
    void string(std::string_view s) {
        sep();
        out_ += '"';
        // run is where the pending stretch of unescaped bytes starts; that stretch is copied in
        // one append when an escape is needed, or at the end.
        std::size_t pos = 0, run = 0;
        while (pos < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[pos]);
            // Printable ASCII other than the quote and the backslash passes through untouched and
            // stays in the pending run.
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
                // The loop relies on next_code_point moving pos past the whole sequence, so a
                // valid multi-byte character is copied as its original bytes.
                std::size_t at = pos;
                char32_t cp = unicode::next_code_point(s, pos);
                if (cp == 0xFFFD)
                    out_ += "\xEF\xBF\xBD";  // an invalid sequence (or U+FFFD itself)
                else
                    out_.append(s.substr(at, pos - at));
            }
            run = pos;
        }
        out_.append(s.substr(run));
        out_ += '"';
    }
    // An absent optional writes null; a present one writes its string or integer.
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

// Keys go out in a fixed order: the release's own fields, then parsed as a nested object, then
// score, dupeCount, alsoOn, kind and relevant.
void write_release(Writer& w, const RankedRelease& e) {
    const ProwlarrRelease& r = e.release;
    w.open('{');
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
    w.key("imdbId");
    // imdbId holds a JSON value. Null or missing writes null, a string is escaped, and a signed
    // integer is written as a number. Anything else (unsigned or floating numbers, arrays,
    // objects) is copied in its compact form.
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
    w.key("repack"), w.boolean(p.repack);
    w.key("seasonPack"), w.boolean(p.seasonPack);
    w.key("cleanTitle"), w.string(p.cleanTitle);
    w.close('}');
    w.key("score"), w.number(e.score);
    w.key("dupeCount"), w.integer(e.dupeCount);
    w.key("alsoOn"), w.open('[');
    for (const auto& a : e.alsoOn) w.string(a);
    w.close(']');
    w.key("kind"), w.string(to_string(e.kind));
    w.key("relevant"), w.boolean(e.relevant);
    w.close('}');
}

}  // namespace

// The reserve assumes about 900 bytes per release plus 256 for the rest; a wrong guess only costs
// a regrowth of the buffer.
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
    // bytes_read is left out of the document. For each indexer, detail is written as null when it
    // is absent.
    for (const auto& o : s.indexers) {
        w.open('{');
        w.key("id"), w.integer(o.id);
        w.key("name"), w.string(o.name);
        w.key("count"), w.integer(o.count);
        w.key("ok"), w.boolean(o.ok);
        w.key("timedOut"), w.boolean(o.timedOut);
        w.key("stopped"), w.boolean(o.stopped);
        w.key("elapsedMs"), w.integer(o.elapsedMs);
        w.key("detail");
        if (o.detail)
            w.string(*o.detail);
        else
            w.null();
        w.close('}');
    }
    w.close(']');
    w.close('}');
    return out;
}

}  // namespace veltrin
