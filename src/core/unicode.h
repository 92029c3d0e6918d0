#pragma once
// Small Unicode helpers over UTF-8 text: decoding, letter/digit classes and lower-casing.
// Covers Latin (with Latin-1, Extended-A/B and Additional), Greek, Cyrillic, Armenian, Georgian,
// the fullwidth forms and the common letter scripts without case; invalid bytes read as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace veltrin::unicode
