#include "core/search/parse.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "core/base/text.h"

namespace veltrin {
namespace {

// ---- the pattern tables ----
//
// Every pattern is matched against the upper-cased name with "." and "_" turned into spaces.
// Within one quality table the first row (in table order) that occurs anywhere wins, so the row
// index is the precedence, not the position of the match.

enum Kind : std::uint8_t {
    kResolution,
    kSource,
    kCodec,
    kAudio,
    kHdr,
    kQualityTables,  // count of the quality tables above
    kProper = kQualityTables,
    kPackWord,     // "COMPLETE" / "SEASON PACK"
    kTitleMarker,  // ends the clean title at its first occurrence
};

struct Row {
    const char* pattern;
    const char* value;
};

constexpr Row kResolutionRows[] = {
    {"2160P", "2160p"}, {"4K", "2160p"},  {"UHD", "2160p"}, {"1080P", "1080p"},
    {"1080I", "1080p"}, {"720P", "720p"}, {"576P", "576p"}, {"480P", "480p"},
};

constexpr Row kSourceRows[] = {
    {"REMUX", "Remux"},    {"BLURAY", "BluRay"}, {"BLU-RAY", "BluRay"}, {"BDRIP", "BluRay"},
    {"BRRIP", "BluRay"},   {"WEB-DL", "WEB-DL"}, {"WEBDL", "WEB-DL"},   {"WEBRIP", "WEBRip"},
    {"WEB RIP", "WEBRip"}, {" WEB ", "WEB-DL"},  {"HDTV", "HDTV"},      {"PDTV", "HDTV"},
    {"SDTV", "HDTV"},      {"DVDRIP", "DVD"},    {"DVD5", "DVD"},       {"DVD9", "DVD"},
    {"DVDR", "DVD"},       {"HDCAM", "CAM"},     {"CAMRIP", "CAM"},     {" CAM ", "CAM"},
    {"TELESYNC", "TS"},    {" HDTS", "TS"},      {" TS ", "TS"},        {"TELECINE", "TC"},
    {"SCREENER", "SCR"},   {"DVDSCR", "SCR"},
};

constexpr Row kCodecRows[] = {
    {"X265", "x265"}, {"H265", "x265"}, {"H 265", "x265"}, {"HEVC", "x265"},
    {"AV1", "AV1"},   {"X264", "x264"}, {"H264", "x264"},  {"H 264", "x264"},
    {"AVC", "x264"},  {"XVID", "XviD"}, {"DIVX", "XviD"},
};

constexpr Row kAudioRows[] = {
    {"ATMOS", "Atmos"}, {"TRUEHD", "TrueHD"}, {"DTS-HD", "DTS-HD"}, {"DTS HD", "DTS-HD"},
    {"DTS-X", "DTS:X"}, {"DTSX", "DTS:X"},    {"DTS", "DTS"},       {"DDP", "DDP"},
    {"DD+", "DDP"},     {"EAC3", "DDP"},      {"E-AC3", "DDP"},     {"E-AC-3", "DDP"},
    {"DD5", "DD"},      {"DD2", "DD"},        {"AC3", "DD"},        {"AC-3", "DD"},
    {"FLAC", "FLAC"},   {"AAC", "AAC"},       {"OPUS", "Opus"},     {"MP3", "MP3"},
};

constexpr Row kHdrRows[] = {
    {"DOLBY VISION", "DV"},  {" DV ", "DV"},   {"DOVI", "DV"},   {"HDR10+", "HDR10+"},
    {"HDR10PLUS", "HDR10+"}, {"HDR10", "HDR"}, {" HDR ", "HDR"}, {"HLG", "HDR"},
};

constexpr const char* kProperWords[] = {"PROPER", "REPACK", "RERIP"};
constexpr const char* kPackWords[] = {"COMPLETE", "SEASON PACK"};
constexpr const char* kTitleMarkers[] = {
    " S0",    " S1",     " S2",    " S3",     " SEASON ", " 2160P",  " 1080P", " 720P",
    " 480P",  " BLURAY", " BDRIP", " WEB-DL", " WEBDL",   " WEBRIP", " HDTV",  " DVDRIP",
    " REMUX", " X264",   " X265",  " H264",   " H265",    " HEVC",   " AV1",   " COMPLETE",
};

struct Table {
    const Row* rows;
    std::size_t size;
};

constexpr Table kTables[kQualityTables] = {
    {kResolutionRows, std::size(kResolutionRows)},
    {kSourceRows, std::size(kSourceRows)},
    {kCodecRows, std::size(kCodecRows)},
    {kAudioRows, std::size(kAudioRows)},
    {kHdrRows, std::size(kHdrRows)},
};

// Bytes of padding after the match text: every pattern's first four bytes are compared with one
// 32-bit load, and the zero padding can never match a pattern byte. Texts are built eight bytes
// at a time.
constexpr std::size_t kPad = 8;

std::uint32_t load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Pattern {
    std::uint32_t head;  // first (up to) four bytes
    std::uint32_t mask;  // which bytes of head are meaningful
    std::uint8_t len;
    Kind kind;
    std::uint8_t row;
    const char* text;
};

// Bucket of a position: the low six bits of each of its first two bytes. Those bits tell apart
// every byte that occurs in a pattern (A-Z, 0-9, space, "+", "-"); other bytes that share them
// only cost a failed comparison.
constexpr std::size_t kPairKeys = 0x3f3f + 1;

std::size_t pair_key(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v & 0x3f3f;
}

// All patterns, bucketed by their first two bytes so that most positions of a name are passed
// over after one table look-up.
class Matcher {
  public:
    struct Bucket {
        std::uint8_t start = 0;
        std::uint8_t count = 0;
    };

    Matcher() {
        for (int t = 0; t < kQualityTables; ++t)
            for (std::size_t r = 0; r < kTables[t].size; ++r)
                add(kTables[t].rows[r].pattern, static_cast<Kind>(t), r);
        for (std::size_t r = 0; r < std::size(kProperWords); ++r) add(kProperWords[r], kProper, r);
        for (std::size_t r = 0; r < std::size(kPackWords); ++r) add(kPackWords[r], kPackWord, r);
        for (std::size_t r = 0; r < std::size(kTitleMarkers); ++r)
            add(kTitleMarkers[r], kTitleMarker, r);
        // Counting sort of the patterns by bucket, keeping table order within a bucket.
        for (const auto& p : staging_) ++buckets_[pair_key(p.text)].count;
        std::uint8_t at = 0;
        for (auto& b : buckets_) {
            b.start = at;
            at = static_cast<std::uint8_t>(at + b.count);
        }
        std::array<std::uint8_t, kPairKeys> filled{};
        for (const auto& p : staging_) {
            const std::size_t key = pair_key(p.text);
            patterns_[buckets_[key].start + filled[key]++] = p;
        }
        for (const auto& b : buckets_)
            for (std::size_t k = b.start; k < b.start + b.count; ++k)
                third_[b.start] |= third_bit(static_cast<unsigned char>(patterns_[k].text[2]));
    }

    Bucket bucket(std::size_t key) const { return buckets_[key]; }
    const Pattern* patterns() const { return patterns_.data(); }

    // Whether any pattern of the (non-empty) bucket can have this byte in third place. A
    // two-byte pattern ends there and accepts any byte.
    bool may_continue(Bucket b, unsigned char c2) const { return third_[b.start] & third_bit(c2); }

  private:
    static constexpr std::size_t kCount = std::size(kResolutionRows) + std::size(kSourceRows) +
                                          std::size(kCodecRows) + std::size(kAudioRows) +
                                          std::size(kHdrRows) + std::size(kProperWords) +
                                          std::size(kPackWords) + std::size(kTitleMarkers);
    static_assert(kCount < 256);

    // Low six bits, as for pair_key; the NUL that ends a two-byte pattern sets every bit.
    static constexpr std::uint64_t third_bit(unsigned char c) {
        return c == 0 ? ~std::uint64_t{0} : std::uint64_t{1} << (c & 63);
    }

    // Every pattern is at least two bytes long.
    void add(const char* text, Kind kind, std::size_t row) {
        Pattern p{};
        p.len = static_cast<std::uint8_t>(std::strlen(text));
        char head[4] = {0, 0, 0, 0};
        unsigned char mask[4] = {0, 0, 0, 0};
        for (std::size_t i = 0; i < 4 && i < p.len; ++i) {
            head[i] = text[i];
            mask[i] = 0xff;
        }
        p.head = load4(head);
        p.mask = load4(reinterpret_cast<const char*>(mask));
        p.kind = kind;
        p.row = static_cast<std::uint8_t>(row);
        p.text = text;
        staging_[staged_++] = p;
    }

    std::array<Pattern, kCount> staging_{};
    std::size_t staged_ = 0;
    std::array<Pattern, kCount> patterns_{};
    std::array<Bucket, kPairKeys> buckets_{};
    std::array<std::uint64_t, kCount> third_{};  // by a bucket's first pattern
};

const Matcher& matcher() {
    static const Matcher m;
    return m;
}

constexpr std::uint8_t kDigit = 1, kLetter = 2;
constexpr std::uint8_t kNumberStart = 4;  // a digit or "S": may open numbering or a year
constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kNumberStart;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32] = kLetter;
    t['S'] |= kNumberStart;
    return t;
}();

bool is_digit(char c) {
    return kClass[static_cast<unsigned char>(c)] & kDigit;
}
bool is_letter(char c) {
    return kClass[static_cast<unsigned char>(c)] & kLetter;
}
bool is_alnum(char c) {
    return kClass[static_cast<unsigned char>(c)] != 0;
}

std::string_view strip_title_edges(std::string_view s) {
    auto edge = [](char c) { return c == '(' || c == '[' || c == '-' || c == ' '; };
    while (!s.empty() && edge(s.front())) s.remove_prefix(1);
    while (!s.empty() && edge(s.back())) s.remove_suffix(1);
    return s;
}

// Eight bytes at a time: "." and "_" become spaces and, for the match text, a to z become A to Z.
// Per-byte tests without carries between bytes: each test leaves the high bit of a byte set where
// the byte qualifies.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

constexpr std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ (kOnes * c);
    return ~(((y & ~kHigh) + ~kHigh) | y) & kHigh;
}

constexpr std::uint64_t normal_block(std::uint64_t x) {
    return x ^ ((bytes_equal(x, '.') >> 7) * ('.' ^ ' ')) ^
           ((bytes_equal(x, '_') >> 7) * ('_' ^ ' '));
}

// The upper-case form of a block already passed through normal_block.
constexpr std::uint64_t upper_block(std::uint64_t normal) {
    const std::uint64_t low7 = normal & ~kHigh;
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'a');
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);
    const std::uint64_t lower = from_a & ~past_z & ~normal & kHigh;
    return normal ^ (lower >> 2);
}

static_assert(normal_block(0x5f2e7a615a41207bull) == 0x20207a615a41207bull);  // "{ AZaz._"
static_assert(upper_block(0x20207a615a41207bull) == 0x20205a415a41207bull);

std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void store8(char* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}

// The match text: the name with "." and "_" as spaces, in ASCII upper case, followed by zero
// padding; short names stay on the stack. It differs from the normalised name only in the case of
// ASCII letters, so positions and trims found on it hold for the normalised name too.
class Texts {
  public:
    explicit Texts(std::string_view name) : n_(name.size()) {
        // Each text gets room for its last partial block and a whole block of padding.
        const std::size_t room = n_ + 2 * kPad;
        char* buf = stack_;
        if (2 * room > sizeof(stack_)) {
            heap_ = std::make_unique<char[]>(2 * room);
            buf = heap_.get();
        }
        char* normal = buf;
        char* upper = buf + room;
        const char* in = name.data();
        std::size_t i = 0;
        for (; i + 8 <= n_; i += 8) {
            const std::uint64_t block = normal_block(load8(in + i));
            store8(normal + i, block);
            store8(upper + i, upper_block(block));
        }
        // The last, partial block with zero bytes after the name; then the padding.
        std::uint64_t last = 0;
        for (std::size_t k = 0; i + k < n_; ++k)
            last |= std::uint64_t{static_cast<unsigned char>(in[i + k])} << (8 * k);
        last = normal_block(last);
        store8(normal + i, last);
        store8(upper + i, upper_block(last));
        store8(normal + i + 8, 0);
        store8(upper + i + 8, 0);
        normal_ = normal;
        upper_ = upper;
    }

    std::size_t size() const { return n_; }
    std::string_view upper() const { return {upper_, n_}; }
    const char* upper_data() const { return upper_; }

    // The normalised name under a part of the match text: same place, the name's own case.
    std::string normal(std::string_view part) const {
        return std::string(normal_ + (part.data() - upper_), part.size());
    }

  private:
    std::size_t n_;
    char stack_[512];
    std::unique_ptr<char[]> heap_;
    char* normal_;
    char* upper_;
};

struct ScanResult {
    std::array<int, kQualityTables> best;  // lowest matching row per table, or -1
    bool proper = false;
    bool repack = false;
    bool pack_word = false;
    std::size_t marker_at = std::string_view::npos;  // first title marker
    std::size_t s_form = std::string_view::npos;     // the "S" of "S01E02"
    std::size_t x_form = std::string_view::npos;     // the season digit of "3x07"
    std::optional<std::int32_t> year;
};

// One pass over the match text finds the patterns, the first title marker, and the places where
// numbering and year can start. The zero padding after the text makes every look-ahead safe and
// never reads as a pattern byte, a digit or a letter.
//
// Numbering and year need a word start: the beginning of the name or a character that is not an
// ASCII letter or digit. For the "S" form that keeps the "S" of "DTS5.1" or "PS3" from being taken
// for a season marker.
ScanResult scan_name(const Texts& t) {
    ScanResult r;
    r.best.fill(-1);
    const Matcher& m = matcher();
    const char* u = t.upper_data();
    const std::size_t n = t.size();
    const Pattern* all = m.patterns();
    bool word_start = true;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(u[i]);
        const std::uint8_t cls = kClass[c];
        if ((cls & kNumberStart) && word_start) {
            if (c == 'S') {
                // Only positions with at least two characters after them are looked at.
                if (r.s_form == std::string_view::npos && i + 2 < n && is_digit(u[i + 1]))
                    r.s_form = i;
            } else if (is_digit(c)) {
                // Examined up to a name that ends in the first episode digit ("Show 3x7").
                if (r.x_form == std::string_view::npos && i + 2 < n && u[i + 1] == 'X' &&
                    is_digit(u[i + 2]))
                    r.x_form = i;
                if (!r.year && i + 4 <= n && is_digit(u[i + 1]) && is_digit(u[i + 2]) &&
                    is_digit(u[i + 3]) && !is_alnum(u[i + 4])) {
                    const int v = (c - '0') * 1000 + (u[i + 1] - '0') * 100 +
                                  (u[i + 2] - '0') * 10 + (u[i + 3] - '0');
                    if (v >= 1930 && v <= 2030) r.year = v;
                }
            }
        }
        word_start = (cls & (kDigit | kLetter)) == 0;

        const auto bucket = m.bucket(pair_key(u + i));
        if (bucket.count == 0 || !m.may_continue(bucket, static_cast<unsigned char>(u[i + 2])))
            continue;
        const std::uint32_t here = load4(u + i);
        for (const Pattern *p = all + bucket.start, *e = p + bucket.count; p != e; ++p) {
            if ((here & p->mask) != p->head) continue;
            if (p->len > 4 && (i + p->len > n || std::memcmp(u + i + 4, p->text + 4, p->len - 4)))
                continue;
            switch (p->kind) {
                case kProper:
                    r.proper = true;
                    if (p->row > 0) r.repack = true;  // REPACK, RERIP
                    break;
                case kPackWord:
                    r.pack_word = true;
                    break;
                case kTitleMarker:
                    if (r.marker_at == std::string_view::npos) r.marker_at = i;
                    break;
                default:
                    if (r.best[p->kind] < 0 || p->row < r.best[p->kind]) r.best[p->kind] = p->row;
            }
        }
    }
    return r;
}

// Value of up to max_digits ASCII digits from u[at]; count receives how many were read.
std::int64_t read_digits(std::string_view u, std::size_t at, std::size_t max_digits,
                         std::size_t& count) {
    std::int64_t v = 0;
    count = 0;
    while (at + count < u.size() && count < max_digits && is_digit(u[at + count])) {
        v = v * 10 + (u[at + count] - '0');
        ++count;
    }
    return v;
}

// "S01E02": up to two season digits, then "E" and up to three episode digits.
void read_s_form(std::string_view u, std::size_t at, ParsedRelease& out) {
    const std::size_t n = u.size();
    std::size_t digits = 0;
    out.season = static_cast<std::int32_t>(read_digits(u, at + 1, 2, digits));
    const std::size_t after = at + 1 + digits;
    if (after < n && u[after] == 'E' && after + 1 < n) {
        std::size_t ep_digits = 0;
        const auto ep = read_digits(u, after + 1, 3, ep_digits);
        if (ep_digits > 0) out.episode = static_cast<std::int32_t>(ep);
    }
}

// "3x07": one season digit, then the whole run of episode digits; a run too large for a 32-bit
// integer leaves the episode absent.
void read_x_form(std::string_view u, std::size_t at, ParsedRelease& out) {
    const std::size_t n = u.size();
    out.season = u[at] - '0';
    std::int64_t ep = 0;
    bool fits = true;
    for (std::size_t k = at + 2; k < n && is_digit(u[k]); ++k) {
        if (fits) {
            ep = ep * 10 + (u[k] - '0');
            if (ep > std::numeric_limits<std::int32_t>::max()) fits = false;
        }
    }
    if (fits) out.episode = static_cast<std::int32_t>(ep);
}

std::optional<std::string> find_group(const Texts& t) {
    const std::string_view u = t.upper();
    const auto dash = u.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto rest = trim(u.substr(dash + 1));
    rest = trim(rest.substr(0, rest.find('[')));
    if (rest.empty() || rest.size() > 20) return std::nullopt;
    bool any_letter = false;
    for (char c : rest) {
        if (!is_alnum(c)) return std::nullopt;
        any_letter |= is_letter(c);
    }
    if (!any_letter) return std::nullopt;
    return t.normal(rest);
}

std::string clean_title(const Texts& t, std::size_t marker_at, std::optional<std::int32_t> year) {
    const std::string_view u = t.upper();
    std::size_t cut = std::min(marker_at, u.size());
    if (year) {
        char text[16];
        const auto written = std::to_chars(text, text + sizeof(text), *year);
        const std::string_view needle(text, static_cast<std::size_t>(written.ptr - text));
        const auto at = u.find(needle);
        if (at != std::string_view::npos && at >= 4) cut = std::min(cut, at);
    }
    auto title = strip_title_edges(trim(u.substr(0, cut)));
    if (title.empty()) title = trim(u);
    return t.normal(title);
}

}  // namespace

ParsedRelease parse_release(std::string_view name) {
    ParsedRelease out;
    const Texts t(name);
    const ScanResult scan = scan_name(t);

    std::optional<std::string>* fields[kQualityTables] = {&out.resolution, &out.source, &out.codec,
                                                          &out.audio, &out.hdr};
    for (int k = 0; k < kQualityTables; ++k)
        if (scan.best[k] >= 0) *fields[k] = kTables[k].rows[scan.best[k]].value;

    out.proper = scan.proper;
    out.repack = scan.repack;
    if (scan.s_form != std::string_view::npos)
        read_s_form(t.upper(), scan.s_form, out);
    else if (scan.x_form != std::string_view::npos)
        read_x_form(t.upper(), scan.x_form, out);
    out.seasonPack = (out.season && !out.episode) || scan.pack_word;
    out.year = scan.year;
    out.group = find_group(t);
    out.cleanTitle = clean_title(t, scan.marker_at, out.year);
    return out;
}

OJson to_json(const ParsedRelease& p) {
    OJson j = OJson::object();
    j["resolution"] = or_null(p.resolution);
    j["source"] = or_null(p.source);
    j["codec"] = or_null(p.codec);
    j["audio"] = or_null(p.audio);
    j["hdr"] = or_null(p.hdr);
    j["group"] = or_null(p.group);
    j["season"] = or_null(p.season);
    j["episode"] = or_null(p.episode);
    j["year"] = or_null(p.year);
    j["proper"] = p.proper;
    j["repack"] = p.repack;
    j["seasonPack"] = p.seasonPack;
    j["cleanTitle"] = p.cleanTitle;
    return j;
}

}  // namespace veltrin
