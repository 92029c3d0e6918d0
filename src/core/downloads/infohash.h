#pragma once
// A torrent's v1 info hash, from a magnet link or from the bytes of a .torrent file, always as 40
// lower-case hexadecimal digits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// SHA-1 of the bytes (20 bytes).
std::array<std::uint8_t, 20> sha1(std::string_view bytes);

// A v1 hash written as 40 hexadecimal digits (any case) or 32 base32 characters (any case):
// 40 lower-case hex digits, or nullopt for anything else.
std::optional<std::string> normalize_info_hash(std::string_view text);

// The hash of the first "xt=urn:btih:" parameter of a magnet link.
std::optional<std::string> magnet_info_hash(std::string_view magnet);

// Where the value of the top-level "info" key of a bencoded dictionary lies: offset and length.
// Bounded and strict: malformed, truncated or too deeply nested input gives nullopt.
struct ByteSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<ByteSpan> bencode_info_span(std::string_view torrent);

// SHA-1 of the "info" dictionary of a .torrent file, or nullopt when it has none.
std::optional<std::string> torrent_info_hash(std::string_view torrent);

}  // namespace veltrin
