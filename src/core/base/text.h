#pragma once
// Text helpers over UTF-8: decoding, letter/digit classes, lower-casing, trimming and quoting.
// Covers Latin (with Latin-1, Extended-A/B and Additional), Greek, Cyrillic, Armenian, Georgian,
// the fullwidth forms and the common letter scripts without case; invalid bytes read as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace veltrin::unicode {

// Decodes the code point at pos and advances pos past it.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// A letter or a digit (alphabetic or numeric).
bool is_alphanumeric(char32_t cp);
bool is_letter(char32_t cp);

// The lower-case form of one code point, appended; it may be more than one ("İ" gives "i̇").
void append_lower(std::string& out, char32_t cp);

// Full lower-casing of a text (a final capital sigma becomes "ς").
std::string to_lower(std::string_view s);

// Decodes one scalar value at s[i]; on an invalid sequence gives U+FFFD and the length of the
// bytes to skip (the maximal prefix that could have started a valid sequence, at least 1).
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i);
std::string utf8_lossy(std::string_view bytes);
std::string debug_quote(std::string_view text);

}  // namespace veltrin::unicode

namespace veltrin {

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
inline std::string trim_copy(std::string_view s) {
    return std::string(trim(s));
}

// UTF-8 read with invalid sequences replaced (U+FFFD).
std::string utf8_lossy(std::string_view bytes);
// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace veltrin
