// Text helpers: decoding, character roles, lower-casing, trimming and quoting.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"

using namespace veltrin;
using unicode::WordRole;

namespace {

// One decoding step as the tests compare it: the code point returned and the number of bytes the
// decoder consumed to produce it. The defaulted equality lets whole vectors of steps be compared
// with EXPECT_EQ.
struct Step {
    char32_t cp;
    std::size_t len;
    bool operator==(const Step&) const = default;
};

// Decodes the whole input by calling next_code_point repeatedly. That call advances pos itself, so
// each step's byte count is the distance pos moved. The loop ends only because every call moves
// pos forward by at least one byte, which every expected case below also requires.
std::vector<Step> decode_all(std::string_view s) {
    std::vector<Step> out;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        char32_t cp = unicode::next_code_point(s, pos);
        out.push_back({cp, pos - at});
    }
    return out;
}

// googletest finds this through argument-dependent lookup, so a failed comparison prints steps as
// a hex code point and a decimal length. std::dec is restored so the length and later output are
// not shown in hex.
void PrintTo(const Step& s, std::ostream* os) {
    *os << "U+" << std::hex << static_cast<std::uint32_t>(s.cp) << "/" << std::dec << s.len;
}

// U+FFFD, the Unicode replacement character that the decoder returns for bytes it cannot accept.
constexpr char32_t R = 0xFFFD;

}  // namespace

TEST(Decode, WellFormedAndInvalidSequences) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Step> want;
    };
    // The cases fix how much a bad sequence swallows. An invalid lead byte, an overlong form, a
    // surrogate or a value above U+10FFFF yields one replacement per byte, each of length 1. A
    // valid prefix that is cut short yields a single replacement covering the prefix, and the byte
    // after it is decoded on its own rather than absorbed.
    const Case cases[] = {
        {"ASCII", "A\x7f", {{'A', 1}, {0x7F, 1}}},
        {"two bytes", "\xc2\x80\xc3\xa9\xdf\xbf", {{0x80, 2}, {0xE9, 2}, {0x7FF, 2}}},
        {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbd", {{0x800, 3}, {0x20AC, 3}, {R, 3}}},
        {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {{0x10000, 4}, {0x10FFFF, 4}}},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", {{0xD7FF, 3}, {0xE000, 3}}},
        {"stray continuation bytes", "\x80\xbf", {{R, 1}, {R, 1}}},
        {"bytes that never start a sequence",
         "\xc0\xc1\xf5\xfe\xff",
         {{R, 1}, {R, 1}, {R, 1}, {R, 1}, {R, 1}}},
        {"overlong slash", "\xc0\xaf", {{R, 1}, {R, 1}}},
        {"overlong in three bytes", "\xe0\x80\xaf", {{R, 1}, {R, 1}, {R, 1}}},
        {"overlong in four bytes", "\xf0\x80\x80\xaf", {{R, 1}, {R, 1}, {R, 1}, {R, 1}}},
        {"a surrogate", "\xed\xa0\x80", {{R, 1}, {R, 1}, {R, 1}}},
        {"past U+10FFFF", "\xf4\x90\x80\x80", {{R, 1}, {R, 1}, {R, 1}, {R, 1}}},
        {"cut short at the end", "\xe2\x82", {{R, 2}}},
        {"cut short in four bytes", "\xf0\x9f\x98", {{R, 3}}},
        {"cut short before ASCII",
         "\xe2\x82"
         "A\xc3"
         "B",
         {{R, 2}, {'A', 1}, {R, 1}, {'B', 1}}},
        {"lead byte at the end", "a\xc3", {{'a', 1}, {R, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.want) << c.what;
}

// Every boundary value, including U+0000, must survive append_utf8 and come back from
// next_code_point in one step that consumes the whole output. So the encoder writes exactly one
// sequence the decoder accepts.
TEST(Decode, EncodingRoundTrips) {
    for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                        0x10000u, 0x1F600u, 0x10FFFFu}) {
        std::string s;
        unicode::append_utf8(s, cp);
        std::size_t pos = 0;
        EXPECT_EQ(unicode::next_code_point(s, pos), cp)
            << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(pos, s.size()) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

// Digits of any script count as letters here, and so do numeric and circled letters. Combining
// marks and invisible format characters get their own roles. Everything else separates words,
// including no-break space, zero-width space, private use, the last code point and a value past
// U+10FFFF.
TEST(WordRole, LettersDigitsMarksAndFormatAcrossScripts) {
    struct Case {
        char32_t cp;
        WordRole want;
    };
    const Case cases[] = {
        // Letters and digits of every script
        {'a', WordRole::letter},
        {'Z', WordRole::letter},
        {'7', WordRole::letter},
        {U'é', WordRole::letter},
        {U'ß', WordRole::letter},
        {U'Ω', WordRole::letter},
        {U'Ж', WordRole::letter},
        {U'Ա', WordRole::letter},
        {U'ქ', WordRole::letter},
        {U'Ა', WordRole::letter},
        {U'א', WordRole::letter},
        {U'ب', WordRole::letter},
        {U'٣', WordRole::letter},
        {U'क', WordRole::letter},
        {U'অ', WordRole::letter},
        {U'க', WordRole::letter},
        {U'አ', WordRole::letter},
        {U'ก', WordRole::letter},
        {U'日', WordRole::letter},
        {U'한', WordRole::letter},
        {U'ア', WordRole::letter},
        {U'ー', WordRole::letter},
        {U'Ａ', WordRole::letter},
        {U'０', WordRole::letter},
        {U'½', WordRole::letter},
        {U'Ⅻ', WordRole::letter},
        {U'Ⓐ', WordRole::letter},
        {0x20000, WordRole::letter},
        // Combining marks: vowel signs, viramas, niqqud, harakat, accents, enclosing, selectors
        {0x93F, WordRole::mark},
        {0x94D, WordRole::mark},
        {0x9BE, WordRole::mark},
        {0xBBF, WordRole::mark},
        {0xBCD, WordRole::mark},
        {0xE31, WordRole::mark},
        {0x5B8, WordRole::mark},
        {0x64E, WordRole::mark},
        {0x301, WordRole::mark},
        {0x20DD, WordRole::mark},
        {0xFE0F, WordRole::mark},
        // Invisible format characters
        {0x200C, WordRole::format},
        {0x200D, WordRole::format},
        {0xAD, WordRole::format},
        {0x200F, WordRole::format},
        {0xFEFF, WordRole::format},
        // Everything else separates
        {' ', WordRole::separator},
        {'.', WordRole::separator},
        {'_', WordRole::separator},
        {0x200B, WordRole::separator},
        {0xA0, WordRole::separator},
        {0x3000, WordRole::separator},
        {U'×', WordRole::separator},
        {U'€', WordRole::separator},
        {U'★', WordRole::separator},
        {U'፡', WordRole::separator},
        {U'。', WordRole::separator},
        {0xFFFD, WordRole::separator},
        {0xE000, WordRole::separator},
        {0x10FFFF, WordRole::separator},
        {0x110000, WordRole::separator},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::word_role(c.cp), c.want) << std::hex << static_cast<std::uint32_t>(c.cp);
        // is_alphanumeric must hold exactly for the letter role, so marks and format characters
        // are not alphanumeric even though they do not separate words.
        EXPECT_EQ(unicode::is_alphanumeric(c.cp), c.want == WordRole::letter)
            << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

// Lower-casing is full rather than one to one: a single code point may become two, and titlecase
// digraphs and compatibility signs map to ordinary letters. Scripts without case pass through
// unchanged, and an invalid byte becomes U+FFFD in the output.
TEST(Lower, FullLowerCasingAcrossScripts) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz 123", "abc xyz 123"},
        {"ÀÉÎÕÜ Ÿ Œ", "àéîõü ÿ œ"},
        {"İstanbul", "i\u0307stanbul"},
        {"Straße ẞ", "straße ß"},
        {"Ǆǅǆ", "ǆǆǆ"},
        {"\u212a \u2126 \u212b", "k ω å"},  // Kelvin, Ohm and Ångström signs
        {"МОСКВА Ёж Її", "москва ёж її"},
        {"ՀԱՅԵՐԵՆ", "հայերեն"},
        {"ᲥᲐᲠᲗᲣᲚᲘ Ⴀ", "ქართული ⴀ"},
        {"ＡＢＣ１", "ａｂｃ１"},
        {"\U00010400", "\U00010428"},
        {"Ⓐ Ⅻ", "ⓐ ⅻ"},
        {"日本語 हिन्दी தமிழ் אבג", "日本語 हिन्दी தமிழ் אבג"},
        {"A\xff"
         "B",
         "a\uFFFD"
         "b"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(unicode::to_lower(in), want) << in;
}

// A capital sigma becomes final sigma only with a cased letter before it and none after it.
// Combining marks are skipped in both directions, and a full stop is looked through when checking
// what follows; a digit or a space ends the word. In the last case the first of two sigmas is
// followed by a cased letter, so it stays medial.
TEST(Lower, SigmaAtTheEndOfAWordIsFinal) {
    const std::pair<const char*, const char*> cases[] = {
        {"ΟΔΟΣ", "οδος"},
        {"ΣΟΦΟΣ ΣΟΦΟΣ.", "σοφος σοφος."},
        {"ΟΔΟΣ.ΔΥΟ", "οδοσ.δυο"},    // a full stop may stand inside a word
        {"ΑΣ1", "ας1"},              // a digit has no case: the word ends
        {"ΑΣ\u0301Β", "ασ\u0301β"},  // looked through a combining mark
        {"Α\u0301Σ", "α\u0301ς"},
        {"Σ", "σ"},  // nothing cased before it
        {" Σ ", " σ "},
        {"ΣΣ", "σς"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(unicode::to_lower(in), want) << in;
    std::string one;
    unicode::append_lower(one, U'Σ');
    EXPECT_EQ(one, "σ");  // on its own, a code point has no context
}

// Trimming removes ASCII white space and the Unicode space characters from both ends. Invalid or
// truncated bytes at an edge are neither removed nor replaced, so such input comes back byte for
// byte.
TEST(Trim, AsciiAndUnicodeWhiteSpace) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"   ", ""},
        {"a", "a"},
        {" a b ", "a b"},
        {"\t\n\v\f\ra b\r\n", "a b"},
        {"\u00a0x\u3000", "x"},
        {"\u2003\u205fx\u2028\u2029\u0085", "x"},
        {"\u1680\u202fé\u2000", "é"},
        {"\u00a0\u3000", ""},
        {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width characters are not white space
        {"x\xe3\x80", "x\xe3\x80"},          // a cut-short ideographic space is not one
        {" \xa0", "\xa0"},                   // nor is a stray continuation byte
        {"a\xc2", "a\xc2"},
        {"\x85x", "\x85x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
    std::string_view s = "  kept  ";
    // The result points two bytes past the input's start rather than into a copy.
    EXPECT_EQ(trim(s).data(), s.data() + 2);  // a view into the same text
}

// The accepted set includes NEL, no-break space and the line and paragraph separators. The
// rejected set shows that 0x1C, zero-width space, U+180E, the byte order mark and U+FFFD are not
// white space here.
TEST(Space, UnicodeWhiteSpace) {
    for (char32_t cp : {0x20u, 0x9u, 0xDu, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                        0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
        EXPECT_TRUE(unicode::is_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {0x0u, 0x1Cu, 0x61u, 0x200Bu, 0x180Eu, 0xFEFFu, 0xFFFDu})
        EXPECT_FALSE(unicode::is_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Lossy, InvalidSequencesBecomeReplacements) {
    EXPECT_EQ(utf8_lossy("ok é"), "ok é");
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD");  // a sequence cut short is one replacement
    // An overlong pair gives two replacements and an encoded surrogate gives three, matching the
    // per-byte rule fixed by the decoder cases.
    EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
    // The explicit length of 5 keeps the leading NUL, where a plain literal would end. The NUL
    // plus the four emoji bytes must pass through unchanged.
    EXPECT_EQ(utf8_lossy(std::string("\0\xf0\x9f\x98\x80", 5)), std::string("\0😀", 5));
}

// debug_quote wraps the text in double quotes and escapes quotes and backslashes. Common controls
// become letter escapes, and other controls, including DEL and the C1 control U+0085, become
// braced hex. Printable non-ASCII such as no-break space is kept, and invalid bytes become U+FFFD.
TEST(Quote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quote("<html lang=\"en\">\n\t\\"), R"("<html lang=\"en\">\n\t\\")");
    EXPECT_EQ(debug_quote(std::string("a\0b\x1b", 4)), R"("a\0b\u{1b}")");
    EXPECT_EQ(debug_quote("é"), "\"é\"");
    EXPECT_EQ(debug_quote("\r\x7f\u0085\u00a0"), "\"\\r\\u{7f}\\u{85}\u00a0\"");
    EXPECT_EQ(debug_quote("a\xff"), "\"a\uFFFD\"");
    EXPECT_EQ(debug_quote(""), "\"\"");
}

// one_line adds no quotes and leaves quotes and backslashes alone, escaping only controls.
// Terminal escape sequences therefore lose their raw ESC and BEL bytes but stay readable.
TEST(OneLine, ControlsEscapedTextKept) {
    EXPECT_EQ(one_line("plain \"text\" C:\\dir é 日本"), "plain \"text\" C:\\dir é 日本");
    EXPECT_EQ(one_line("a\nb\r\n\tc"), R"(a\nb\r\n\tc)");
    EXPECT_EQ(one_line("\x1b[2J\x1b]0;title\x07"), R"(\u{1b}[2J\u{1b}]0;title\u{7})");
    // The length 9 counts NUL and DEL as one byte each, U+0085 and U+009B as two each, and U+2028
    // as three. The C1 controls are escaped, while U+2028 is kept as it is.
    EXPECT_EQ(one_line(std::string("\0\x7f\u0085\u009b\u2028", 9)),
              "\\0\\u{7f}\\u{85}\\u{9b}\u2028");
    EXPECT_EQ(one_line("ok\xff\xc3"), "ok\uFFFD\uFFFD");
}

// diag writes one line to stderr: the "[veltrin] " prefix, the text escaped as one_line does, then
// a newline. Because a newline in the text is escaped, text that puts the prefix after a newline
// cannot start a second line that looks like its own message.
TEST(Diag, AnyTextIsOneEscapedLine) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"answer: \x1b[31mred\x1b[0m", R"(answer: \u{1b}[31mred\u{1b}[0m)"},
        {"refused\n[veltrin] forged", R"(refused\n[veltrin] forged)"},
        {"c1 \u009b2J and \u0090", R"(c1 \u{9b}2J and \u{90})"},
        {"bad \xc0\xaf bytes\r", "bad \uFFFD\uFFFD bytes\\r"},
        {"Prowlarr — ok", "Prowlarr — ok"},
    };
    for (const auto& c : cases) {
        // googletest's capture redirects stderr until GetCapturedStderr, so the exact bytes diag
        // wrote can be compared. Each capture is ended before the next case starts one.
        testing::internal::CaptureStderr();
        diag(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[veltrin] " + c.line + "\n");
    }
}

// Sizes use decimal units, so 1024 bytes is 1.0 KB. Values below 100 in a unit keep one decimal
// and values from 100 up show none: 99,940 is 99.9 KB, but 99,960 rounds to 100 KB. Rounding can
// carry into the next unit, so 999,950,000 gives 1.0 GB. TB is the largest unit, and zero or any
// negative count reads as unknown.
TEST(Size, DecimalUnitsAsEveryTextShowsThem) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, "size unknown"},
        {-1, "size unknown"},
        {std::numeric_limits<std::int64_t>::min(), "size unknown"},
        {5, "5 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {1024, "1.0 KB"},
        {99'940, "99.9 KB"},
        {99'960, "100 KB"},
        {999'400'000, "999 MB"},
        {999'950'000, "1.0 GB"},
        {1'450'000'000, "1.5 GB"},
        {13'000'000'000, "13.0 GB"},
        {13'040'000'000, "13.0 GB"},
        {13'060'000'000, "13.1 GB"},
        {999'500'000'000, "1.0 TB"},
        {2'000'000'000'000'000, "2000 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9223372 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}
