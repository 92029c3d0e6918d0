#pragma once
// Text helpers over UTF-8: decoding, character classes, lower-casing, trimming and quoting.
// Character classes and case mappings come from utf8proc's Unicode tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin::unicode {

// Decodes the scalar value at s[pos] and advances pos past it. An invalid sequence reads as
// U+FFFD and pos moves past its maximal subpart: the longest prefix of a well-formed sequence,
// at least one byte (so a sequence cut short is one replacement, an overlong form or an encoded
// surrogate one per byte).
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// What a character is to a word of any script.
enum class WordRole : unsigned char {
    separator,  // white space, punctuation, symbols, controls
    letter,     // a letter or a digit (general categories L and N, and the circled letters)
    mark,       // a combining mark (Mn, Mc, Me): belongs to whatever precedes it
    format,     // invisible formatting (Cf: joiners, soft hyphen, direction marks): ignored
};
WordRole word_role(char32_t cp);

// A letter or a digit of any script.
inline bool is_alphanumeric(char32_t cp) {
    return word_role(cp) == WordRole::letter;
}

// White space (Unicode's White_Space: the ASCII ones, NEL and the Zs, Zl and Zp categories).
bool is_space(char32_t cp);

// The lower-case form of one code point, appended; it may be more than one ("İ" gives "i̇").
void append_lower(std::string& out, char32_t cp);

// Full lower-casing of a text: a capital sigma that ends a word becomes "ς".
std::string to_lower(std::string_view s);

}  // namespace veltrin::unicode

namespace veltrin {

// Without leading and trailing white space (ASCII and Unicode).
std::string_view trim(std::string_view s);
// ASCII letters lower-cased, every other byte as it is: for protocol names (header names,
// schemes, hosts), never for text a person reads.
std::string ascii_lower(std::string_view s);

// UTF-8 read with invalid sequences replaced (U+FFFD).
std::string utf8_lossy(std::string_view bytes);
// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);
// The text safe to print on one line of a terminal: control characters (C0 with ESC, DEL, C1)
// escaped as in debug_quote, invalid UTF-8 as U+FFFD, everything else as it is.
std::string one_line(std::string_view text);

// A size as every text shows it, in decimal units as the GB caps count them (1 GB = 10^9 bytes):
// "512 B", "950 MB", "13.0 GB"; one decimal from KB up to 100, none above; "size unknown" for 0 or
// less. The front end writes sizes by the same rules.
std::string format_size(std::int64_t bytes);

}  // namespace veltrin
