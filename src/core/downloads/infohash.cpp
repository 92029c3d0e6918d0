/*
 * Derives a torrent's v1 info hash as 40 lower-case hex digits, either from a magnet link or by
 * hashing part of a .torrent file. magnet_info_hash passes each candidate xt value to
 * normalize_info_hash, which accepts hex or base32 and always re-renders through hex.
 * torrent_info_hash has bencode_info_span find the byte range of the top-level info value with the
 * bounded bencode walkers, then runs sha1 over exactly those bytes.
 */
#include "core/downloads/infohash.h"

#include <cstring>

namespace veltrin {

namespace {

std::uint32_t rotl(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// High nibble first and always lower case, so every hash this file returns is lower case; e.g.
// 0xAB gives "ab".
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Letters map to 0–25 in either case and the digits 2–7 to 26–31; '0', '1', '8' and '9' give -1.
int base32_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Bencode walking: each call consumes one value starting at `pos`.
constexpr int kMaxDepth = 64;

// At most 19 digits are accepted, so value stays below 10^19 and fits a 64-bit size_t; a run with
// no digit at all also fails.
bool skip_digits(std::string_view s, std::size_t& pos, std::size_t& value) {
    const std::size_t start = pos;
    value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (pos - start >= 19) return false;  // far past any real length
        value = value * 10 + static_cast<std::size_t>(s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

bool read_string(std::string_view s, std::size_t& pos, std::string_view* out) {
    std::size_t len = 0;
    if (!skip_digits(s, pos, len)) return false;
    if (pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    // Compared against the bytes left rather than as pos + len, so a huge declared length cannot
    // overflow the sum; e.g. "5:abc" fails here with 3 bytes left.
    if (len > s.size() - pos) return false;
    if (out) *out = s.substr(pos, len);
    pos += len;
    return true;
}

// Consumes exactly one value of any kind and leaves pos just past it; after false, pos is
// meaningless. depth makes input nested past kMaxDepth fail before the recursion goes deeper.
bool skip_value(std::string_view s, std::size_t& pos, int depth) {
    if (depth > kMaxDepth || pos >= s.size()) return false;
    const char c = s[pos];
    if (c == 'i') {
        ++pos;
        if (pos < s.size() && s[pos] == '-') ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start || pos >= s.size() || s[pos] != 'e') return false;
        ++pos;
        return true;
    }
    if (c == 'l' || c == 'd') {
        ++pos;
        while (true) {
            if (pos >= s.size()) return false;
            if (s[pos] == 'e') {
                ++pos;
                return true;
            }
            if (c == 'd' && !read_string(s, pos, nullptr)) return false;
            if (!skip_value(s, pos, depth + 1)) return false;
        }
    }
    // Anything other than i, l or d must be a length-prefixed byte string.
    return read_string(s, pos, nullptr);
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const std::uint64_t bit_len = static_cast<std::uint64_t>(bytes.size()) * 8;
    auto block = [&](const std::uint8_t* p) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{p[i * 4]} << 24) | (std::uint32_t{p[i * 4 + 1]} << 16) |
                   (std::uint32_t{p[i * 4 + 2]} << 8) | std::uint32_t{p[i * 4 + 3]};
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    };
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t full = bytes.size() / 64;
    for (std::size_t i = 0; i < full; ++i) block(data + i * 64);
    std::uint8_t tail[128] = {};
    const std::size_t rest = bytes.size() - full * 64;
    if (rest) std::memcpy(tail, data + full * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit after the rest: rest 55 gives 55+1+8 = 64, one
    // block; rest 56 needs 65 bytes, so the tail spans two blocks.
    const std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i)
        tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bit_len >> (8 * i));
    block(tail);
    if (tail_len == 128) block(tail + 64);
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * 4 + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

std::optional<std::string> normalize_info_hash(std::string_view text) {
    if (text.size() == 40) {
        std::uint8_t bytes[20];
        for (std::size_t i = 0; i < 20; ++i) {
            int hi = hex_value(text[i * 2]), lo = hex_value(text[i * 2 + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return hex(bytes, 20);
    }
    // 32 characters of 5 bits carry exactly 160 bits, 20 bytes, so n ends at 20.
    if (text.size() == 32) {
        std::uint8_t bytes[20] = {};
        std::uint64_t acc = 0;
        int bits = 0;
        std::size_t n = 0;
        for (char c : text) {
            int v = base32_value(c);
            if (v < 0) return std::nullopt;
            // Each byte is cut from the top of the pending bits; e.g. after two characters bits is
            // 10, the byte takes bits 9..2 and bits drops to 2.
            acc = (acc << 5) | static_cast<std::uint64_t>(v);
            bits += 5;
            if (bits >= 8) {
                bits -= 8;
                bytes[n++] = static_cast<std::uint8_t>(acc >> bits);
            }
        }
        return hex(bytes, 20);
    }
    return std::nullopt;
}

// The scheme must be all lower or all upper case. Parameters after the first '?' are split on '&'
// without percent-decoding; the first whose name matches "xt=urn:btih:" in any case and whose
// value normalizes wins, and a value that fails is passed over.
std::optional<std::string> magnet_info_hash(std::string_view magnet) {
    if (magnet.size() < 8 || (magnet.substr(0, 7) != "magnet:" && magnet.substr(0, 7) != "MAGNET:"))
        return std::nullopt;
    auto q = magnet.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = magnet.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view param = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        constexpr std::string_view prefix = "xt=urn:btih:";
        if (param.size() < prefix.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < prefix.size() && match; ++i) {
            char c = param[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == prefix[i];
        }
        if (!match) continue;
        if (auto h = normalize_info_hash(param.substr(prefix.size()))) return h;
    }
    return std::nullopt;
}

// Only top-level keys are examined: each value is skipped whole, and the first "info" key ends the
// walk, so a later duplicate is never seen. Key order is not checked.
std::optional<ByteSpan> bencode_info_span(std::string_view s) {
    std::size_t pos = 0;
    if (s.empty() || s[0] != 'd') return std::nullopt;
    ++pos;
    while (pos < s.size() && s[pos] != 'e') {
        std::string_view key;
        if (!read_string(s, pos, &key)) return std::nullopt;
        const std::size_t start = pos;
        if (!skip_value(s, pos, 1)) return std::nullopt;
        if (key == "info") {
            // Any value under info other than a dictionary yields nullopt instead of a span.
            if (s[start] != 'd') return std::nullopt;
            return ByteSpan{start, pos - start};
        }
    }
    return std::nullopt;
}

// The span's raw bytes are hashed as they stand in the file, not a re-encoding of them.
std::optional<std::string> torrent_info_hash(std::string_view torrent) {
    auto span = bencode_info_span(torrent);
    if (!span) return std::nullopt;
    auto digest = sha1(torrent.substr(span->offset, span->length));
    return hex(digest.data(), digest.size());
}

}  // namespace veltrin
