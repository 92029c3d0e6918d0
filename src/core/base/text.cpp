/*
 * Decodes and encodes UTF-8 by hand and takes character classes and case mappings from utf8proc's
 * property tables. next_code_point is the one decoder: trimming, lower-casing, lossy repair and
 * escaping all walk text through it, so every invalid sequence becomes U+FFFD by the same rule.
 * to_lower adds the context that the per-character append_lower cannot see, choosing the final or
 * the ordinary sigma by looking back and ahead through case-ignorable characters. format_size
 * stands apart from the rest and only formats numbers.
 */
#include "core/base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cmath>
#include <cstdint>

namespace veltrin::unicode {

namespace {

// Written in place of any byte sequence that next_code_point rejects.
constexpr char32_t kReplacement = 0xFFFD;
// The value a utf8proc sequence index holds when a character has no mapping in that direction.
constexpr utf8proc_uint16_t kNoMapping = UINT16_MAX;

const utf8proc_property_t& props(char32_t cp) {
    return *utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
}

// True when the character maps to a lower or an upper case form, whatever its category.
bool has_case(const utf8proc_property_t& p) {
    return p.lowercase_seqindex != kNoMapping || p.uppercase_seqindex != kNoMapping;
}

// Cased in the sense of the final-sigma rule: a letter with case, or a character that maps.
bool is_cased(char32_t cp) {
    const auto& p = props(cp);
    return p.category == UTF8PROC_CATEGORY_LU || p.category == UTF8PROC_CATEGORY_LL ||
           p.category == UTF8PROC_CATEGORY_LT || has_case(p);
}

// Characters the final-sigma rule looks through: marks, format characters, modifiers and the
// punctuation that may stand inside a word (apostrophes, full stops, colons, middle dots).
bool is_case_ignorable(char32_t cp) {
    // These punctuation characters are listed by value because their category alone would not make
    // them ignorable.
    switch (cp) {
        case U'\'':
        case U'.':
        case U':':
        case 0xB7:
        case 0x387:
        case 0x55F:
        case 0x5F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
            return true;
        default:
            break;
    }
    // Otherwise the category decides: nonspacing and enclosing marks, format characters, modifier
    // letters and modifier symbols.
    switch (props(cp).category) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Precondition: pos < s.size(), since s[pos] is read without a check. An ASCII byte takes one
// step.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    std::size_t len;
    char32_t cp;
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above fall to the else branch: the first two could only
    // start overlong forms, the rest would pass U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    // Each continuation byte adds six bits. A missing or bad byte stops at k, so pos moves past
    // the lead and the good bytes before it. E2 82 at the end of the text gives one U+FFFD and pos
    // += 2. E0 80 gives one U+FFFD for E0, because 0x80 is below the 0xA0 floor, and another when
    // 0x80 is then read as a lead byte.
    for (std::size_t k = 1; k < len; ++k) {
        if (pos + k >= s.size()) {
            pos += k;
            return kReplacement;
        }
        auto c = static_cast<unsigned char>(s[pos + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            pos += k;
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    pos += len;
    return cp;
}

// The shortest form is chosen by range. Values are not checked, so only scalar values yield valid
// UTF-8.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

WordRole word_role(char32_t cp) {
    // ASCII is settled without the table: only digits and letters count, so '_' and '-' separate
    // words.
    if (cp < 0x80) {
        return ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'))
                   ? WordRole::letter
                   : WordRole::separator;
    }
    const auto& p = props(cp);
    switch (p.category) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return WordRole::letter;
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
            return WordRole::mark;
        case UTF8PROC_CATEGORY_CF:
            // The zero-width space marks a break between words (Thai, Khmer) rather than joining.
            return cp == 0x200B ? WordRole::separator : WordRole::format;
        case UTF8PROC_CATEGORY_SO:
            // Symbols with case are letters in a circle ("Ⓐ").
            return has_case(p) ? WordRole::letter : WordRole::separator;
        // Everything else separates: punctuation, other symbols, spaces, controls and unassigned
        // code points.
        default:
            return WordRole::separator;
    }
}

bool is_space(char32_t cp) {
    // Tab, line feed, vertical tab, form feed and carriage return, plus the space itself.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    // NEL's category is a control, so the category test below would miss it.
    if (cp == 0x85) return true;
    auto c = props(cp).category;
    return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

void append_lower(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
    } else if (cp == 0x130) {
        // The one unconditional lower-case form longer than one code point: "i" and a
        // combining dot above.
        out += 'i';
        append_utf8(out, 0x307);
    } else {
        // Every other code point takes utf8proc's single-code-point mapping. Context-dependent
        // forms such as the final sigma are left to to_lower.
        append_utf8(out,
                    static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
}

std::string to_lower(std::string_view s) {
    std::string out;
    // The reservation matches the input size; lower-case forms can be longer, and the string then
    // grows.
    out.reserve(s.size());
    bool after_cased = false;  // the last character that is not case-ignorable was cased
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = next_code_point(s, pos);
        // 0x3A3 is the capital sigma. Only after a cased character can it become ς; otherwise it
        // falls through to append_lower and becomes σ.
        if (cp == 0x3A3 && after_cased) {
            // A final sigma: no cased letter follows (looking through case-ignorable ones).
            bool cased_next = false;
            // The look-ahead keeps its own position, so pos stays just past the sigma. In "ΟΔΟΣ."
            // only '.' (ignorable) and then the end follow, so cased_next stays false and ς is
            // written. In "ΟΔΟΣΑ" the Α is cased, so σ is written.
            for (std::size_t look = pos; look < s.size();) {
                char32_t next = next_code_point(s, look);
                if (is_case_ignorable(next)) continue;
                cased_next = is_cased(next);
                break;
            }
            append_utf8(out, cased_next ? 0x3C3 : 0x3C2);
            continue;  // the sigma is cased: after_cased stays
        }
        append_lower(out, cp);
        // Case-ignorable characters leave the state as it was, so an apostrophe or a mark between
        // a letter and a sigma keeps the rule in force.
        if (!is_case_ignorable(cp)) after_cased = is_cased(cp);
    }
    return out;
}

}  // namespace veltrin::unicode

namespace veltrin {

std::string_view trim(std::string_view s) {
    // Visible means printable ASCII other than the space. Bytes at or above 0x80 do not count,
    // which sends non-ASCII ends to the full scan.
    auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    // Most text starts and ends on a visible ASCII character.
    if (s.empty() || (visible(s.front()) && visible(s.back()))) return s;
    std::size_t a = 0;
    // Leading white space is skipped one code point at a time. A bad sequence decodes as U+FFFD,
    // which is not a space, and stops the scan.
    while (a < s.size()) {
        std::size_t next = a;
        if (!unicode::is_space(unicode::next_code_point(s, next))) break;
        a = next;
    }
    std::size_t b = s.size();
    while (b > a) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = b - 1;
        // Steps back over at most three continuation bytes, never below a, to find where the last
        // character begins.
        while (start > a && b - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t end = start;
        // end != b means the bytes from start do not decode to exactly one sequence ending at b,
        // as with a cut or a stray continuation byte. Trimming stops there instead of cutting
        // inside them.
        if (!unicode::is_space(unicode::next_code_point(s, end)) || end != b) break;
        b = start;
    }
    // a <= b always holds because the backward scan never passes a. A text that is all white space
    // gives an empty view.
    return s.substr(a, b - a);
}

std::string ascii_lower(std::string_view s) {
    // Bytes at or above 0x80 stay as they are, so UTF-8 sequences pass through unchanged.
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each decoded value is re-encoded. Valid input comes back byte for byte, and each invalid
    // stretch becomes U+FFFD by next_code_point's rule.
    for (std::size_t pos = 0; pos < bytes.size();)
        unicode::append_utf8(out, unicode::next_code_point(bytes, pos));
    return out;
}

namespace {

// Appends `text` with control characters escaped; with `quoted`, quotes and backslashes too.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = unicode::next_code_point(text, pos);
        // Tab, CR, LF and NUL get short escapes and are tested before the general control range
        // below.
        switch (cp) {
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            case U'\\':
                // Unquoted output keeps backslashes and quotes as they are; only inside quotes
                // must they be escaped.
                out += quoted ? "\\\\" : "\\";
                break;
            case U'"':
                out += quoted ? "\\\"" : "\"";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    unicode::append_utf8(out, cp);
        }
    }
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string format_size(std::int64_t bytes) {
    // Zero and negative counts share one text.
    if (bytes <= 0) return "size unknown";
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    constexpr int kLast = 4;
    double v = static_cast<double>(bytes);
    int unit = 0;
    // Divides by 1000 until the value is below 1000 or the unit is TB. TB is the last unit, so
    // 1.5e15 bytes reads "1500 TB".
    while (v >= 1000 && unit < kLast) {
        v /= 1000;
        ++unit;
    }
    auto shown = [&unit](double x) {
        // Bytes round to whole numbers. From KB up, values of 99.95 or more also round to whole
        // numbers, since their one decimal would not be shown anyway; smaller ones round to one
        // decimal.
        return unit == 0 || x >= 99.95 ? std::round(x) : std::round(x * 10) / 10;
    };
    double value = shown(v);
    // 999.96 MB reads "1.0 GB", not "1000 MB".
    if (value >= 1000 && unit < kLast) {
        ++unit;
        // Example: 999,960,000 bytes stops at 999.96 MB, shown gives 1000, so the unit moves to GB
        // and 0.99996 rounds to 1.0.
        value = shown(v / 1000);
    }
    // A value below 100 with a unit gets one decimal ("13.0 GB"). From 100 up, or in bytes, it
    // gets none ("950 MB", "512 B").
    if (unit > 0 && value < 100) return fmt::format("{:.1f} {}", value, kUnits[unit]);
    return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

}  // namespace veltrin
