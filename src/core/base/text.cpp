#include "core/base/text.h"

namespace veltrin::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(char32_t cp, char32_t lo, char32_t hi) {
    return cp >= lo && cp <= hi;
}

// Upper-case to lower-case for one code point; returns cp when it has no single lower form.
char32_t lower_simple(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Latin-1
    if (in(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
    // Latin Extended-A
    if (in(c, 0x100, 0x12F) || in(c, 0x132, 0x137) || in(c, 0x14A, 0x177))
        return (c % 2 == 0) ? c + 1 : c;
    if (in(c, 0x139, 0x148) || in(c, 0x179, 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    // Latin Extended-B (the regular pairs and the common irregular capitals)
    switch (c) {
        case 0x181:
            return 0x253;
        case 0x186:
            return 0x254;
        case 0x189:
            return 0x256;
        case 0x18A:
            return 0x257;
        case 0x18E:
            return 0x1DD;
        case 0x18F:
            return 0x259;
        case 0x190:
            return 0x25B;
        case 0x193:
            return 0x260;
        case 0x194:
            return 0x263;
        case 0x196:
            return 0x269;
        case 0x197:
            return 0x268;
        case 0x19C:
            return 0x26F;
        case 0x19D:
            return 0x272;
        case 0x19F:
            return 0x275;
        case 0x1A9:
            return 0x283;
        case 0x1AE:
            return 0x288;
        case 0x1B1:
            return 0x28A;
        case 0x1B2:
            return 0x28B;
        case 0x1B7:
            return 0x292;
        case 0x182:
        case 0x184:
        case 0x187:
        case 0x18B:
        case 0x191:
        case 0x198:
        case 0x1A0:
        case 0x1A2:
        case 0x1A4:
        case 0x1A7:
        case 0x1AC:
        case 0x1AF:
        case 0x1B3:
        case 0x1B5:
        case 0x1B8:
        case 0x1BC:
            return c + 1;
        case 0x1C4:
        case 0x1C7:
        case 0x1CA:
        case 0x1F1:
            return c + 2;
        case 0x1C5:
        case 0x1C8:
        case 0x1CB:
        case 0x1F2:
            return c + 1;
        case 0x1F4:
            return 0x1F5;
        case 0x1F6:
            return 0x195;
        case 0x1F7:
            return 0x1BF;
        case 0x220:
            return 0x19E;
        case 0x23A:
            return 0x2C65;
        case 0x23B:
            return 0x23C;
        case 0x23D:
            return 0x19A;
        case 0x23E:
            return 0x2C66;
        case 0x241:
            return 0x242;
        case 0x243:
            return 0x180;
        case 0x244:
            return 0x289;
        case 0x245:
            return 0x28C;
        default:
            break;
    }
    if (in(c, 0x1CD, 0x1DC)) return (c % 2 == 1) ? c + 1 : c;
    if (in(c, 0x1DE, 0x1EF) || in(c, 0x1F8, 0x21F) || in(c, 0x222, 0x233) || in(c, 0x246, 0x24F))
        return (c % 2 == 0) ? c + 1 : c;
    // Greek
    if (in(c, 0x391, 0x3A1) || in(c, 0x3A3, 0x3AB)) return c + 32;
    switch (c) {
        case 0x386:
            return 0x3AC;
        case 0x388:
        case 0x389:
        case 0x38A:
            return c + 37;
        case 0x38C:
            return 0x3CC;
        case 0x38E:
        case 0x38F:
            return c + 63;
        case 0x370:
        case 0x372:
        case 0x376:
            return c + 1;
        case 0x37F:
            return 0x3F3;
        case 0x3CF:
            return 0x3D7;
        case 0x3F4:
            return 0x3B8;
        case 0x3F7:
        case 0x3FA:
            return c + 1;
        case 0x3F9:
            return 0x3F2;
        case 0x3FD:
        case 0x3FE:
        case 0x3FF:
            return c - 130;
        default:
            break;
    }
    if (in(c, 0x3D8, 0x3EF)) return (c % 2 == 0) ? c + 1 : c;
    // Cyrillic
    if (in(c, 0x400, 0x40F)) return c + 80;
    if (in(c, 0x410, 0x42F)) return c + 32;
    if (in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F))
        return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    if (in(c, 0x4C1, 0x4CE)) return (c % 2 == 1) ? c + 1 : c;
    // Armenian, Georgian
    if (in(c, 0x531, 0x556)) return c + 48;
    if (in(c, 0x10A0, 0x10C5) || c == 0x10C7 || c == 0x10CD) return c + 7264;
    // Latin Extended Additional
    if (in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF)) return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x1E9E) return 0xDF;
    // Greek Extended (the plain capital rows)
    if (in(c, 0x1F08, 0x1F0F) || in(c, 0x1F18, 0x1F1D) || in(c, 0x1F28, 0x1F2F) ||
        in(c, 0x1F38, 0x1F3F) || in(c, 0x1F48, 0x1F4D) || c == 0x1F59 || c == 0x1F5B ||
        c == 0x1F5D || c == 0x1F5F || in(c, 0x1F68, 0x1F6F) || in(c, 0x1F88, 0x1F8F) ||
        in(c, 0x1F98, 0x1F9F) || in(c, 0x1FA8, 0x1FAF) || in(c, 0x1FB8, 0x1FB9) ||
        in(c, 0x1FD8, 0x1FD9) || in(c, 0x1FE8, 0x1FE9))
        return c - 8;
    // Letter-like symbols, Roman numerals, circled letters
    if (c == 0x2126) return 0x3C9;
    if (c == 0x212A) return 'k';
    if (c == 0x212B) return 0xE5;
    if (in(c, 0x2160, 0x216F)) return c + 16;
    if (in(c, 0x24B6, 0x24CF)) return c + 26;
    // Latin Extended-C/D (regular pairs)
    if (in(c, 0x2C00, 0x2C2F)) return c + 48;
    if (in(c, 0x2C80, 0x2CE3) || in(c, 0xA640, 0xA66D) || in(c, 0xA680, 0xA69B) ||
        in(c, 0xA722, 0xA72F) || in(c, 0xA732, 0xA76F) || in(c, 0xA77E, 0xA787) ||
        in(c, 0xA790, 0xA793) || in(c, 0xA796, 0xA7A9))
        return (c % 2 == 0) ? c + 1 : c;
    // Fullwidth, Deseret
    if (in(c, 0xFF21, 0xFF3A)) return c + 32;
    if (in(c, 0x10400, 0x10427)) return c + 40;
    return c;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b >> 6) != 0x2) {
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || in(cp, 0xD800, 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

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

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
    if (in(c, 0xC0, 0x24F)) return c != 0xD7 && c != 0xF7;
    if (in(c, 0x250, 0x2C1) || in(c, 0x2C6, 0x2D1) || in(c, 0x2E0, 0x2E4) || c == 0x2EC ||
        c == 0x2EE)
        return true;
    if (c == 0x345) return true;
    // Greek and Coptic
    if (in(c, 0x370, 0x374) || in(c, 0x376, 0x377) || in(c, 0x37A, 0x37D) || c == 0x37F ||
        c == 0x386 || in(c, 0x388, 0x38A) || c == 0x38C || in(c, 0x38E, 0x3A1) ||
        in(c, 0x3A3, 0x3F5) || in(c, 0x3F7, 0x3FF))
        return true;
    // Cyrillic (and Supplement)
    if (in(c, 0x400, 0x481) || in(c, 0x48A, 0x52F)) return true;
    // Armenian, Hebrew, Arabic
    if (in(c, 0x531, 0x556) || c == 0x559 || in(c, 0x560, 0x588)) return true;
    if (in(c, 0x5D0, 0x5EA) || in(c, 0x5EF, 0x5F2)) return true;
    if (in(c, 0x620, 0x64A) || in(c, 0x66E, 0x66F) || in(c, 0x671, 0x6D3) || c == 0x6D5)
        return true;
    // Devanagari and Thai (main letters)
    if (in(c, 0x904, 0x939) || in(c, 0x958, 0x961)) return true;
    if (in(c, 0xE01, 0xE30) || in(c, 0xE40, 0xE46)) return true;
    // Georgian, Hangul Jamo
    if (in(c, 0x10A0, 0x10C5) || c == 0x10C7 || c == 0x10CD || in(c, 0x10D0, 0x10FA) ||
        in(c, 0x10FC, 0x10FF))
        return true;
    if (in(c, 0x1100, 0x11FF)) return true;
    // Latin Extended Additional, Greek Extended
    if (in(c, 0x1E00, 0x1EFF)) return true;
    if (in(c, 0x1F00, 0x1FFF)) {
        if (in(c, 0x1F16, 0x1F17) || in(c, 0x1F1E, 0x1F1F) || in(c, 0x1F46, 0x1F47) ||
            in(c, 0x1F4E, 0x1F4F) || c == 0x1F58 || c == 0x1F5A || c == 0x1F5C || c == 0x1F5E ||
            in(c, 0x1F7E, 0x1F7F) || c == 0x1FB5 || c == 0x1FBD || in(c, 0x1FBF, 0x1FC1) ||
            c == 0x1FC5 || in(c, 0x1FCD, 0x1FCF) || in(c, 0x1FD4, 0x1FD5) ||
            in(c, 0x1FDC, 0x1FDF) || in(c, 0x1FED, 0x1FF1) || c == 0x1FF5 || in(c, 0x1FFD, 0x1FFF))
            return false;
        return true;
    }
    // Letter-like symbols, circled letters
    if (c == 0x2071 || c == 0x207F || in(c, 0x2090, 0x209C) || c == 0x2102 || c == 0x2107 ||
        in(c, 0x210A, 0x2113) || c == 0x2115 || in(c, 0x2119, 0x211D) || c == 0x2124 ||
        c == 0x2126 || c == 0x2128 || in(c, 0x212A, 0x212D) || in(c, 0x212F, 0x2139))
        return true;
    if (in(c, 0x24B6, 0x24E9)) return true;
    // Latin Extended-C/D, Glagolitic, Coptic, Cyrillic Extended
    if (in(c, 0x2C00, 0x2CE4) || in(c, 0x2D00, 0x2D25) || in(c, 0xA640, 0xA66E) ||
        in(c, 0xA680, 0xA69D) || in(c, 0xA722, 0xA788) || in(c, 0xA78B, 0xA7CA))
        return true;
    // Kana, CJK, Hangul syllables
    if (in(c, 0x3041, 0x3096) || in(c, 0x309D, 0x309F) || in(c, 0x30A1, 0x30FA) ||
        in(c, 0x30FC, 0x30FF) || in(c, 0x3105, 0x312F) || in(c, 0x3131, 0x318E) ||
        in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF) || in(c, 0xAC00, 0xD7A3) ||
        in(c, 0xF900, 0xFAFF) || in(c, 0x20000, 0x2FA1F))
        return true;
    if (c == 0x3005 || c == 0x3006) return true;
    // Fullwidth and halfwidth forms
    if (in(c, 0xFF21, 0xFF3A) || in(c, 0xFF41, 0xFF5A) || in(c, 0xFF66, 0xFFBE)) return true;
    if (in(c, 0x10400, 0x1044F)) return true;
    return false;
}

static bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    if (c == 0xB2 || c == 0xB3 || c == 0xB9 || in(c, 0xBC, 0xBE)) return true;
    if (in(c, 0x660, 0x669) || in(c, 0x6F0, 0x6F9) || in(c, 0x966, 0x96F) || in(c, 0xE50, 0xE59))
        return true;
    if (c == 0x2070 || in(c, 0x2074, 0x2079) || in(c, 0x2080, 0x2089)) return true;
    if (in(c, 0x2150, 0x2189)) return true;  // fractions and Roman numerals
    if (in(c, 0x2460, 0x249B) || in(c, 0x24EA, 0x24FF) || in(c, 0x2776, 0x2793)) return true;
    if (c == 0x3007 || in(c, 0x3021, 0x3029)) return true;
    if (in(c, 0xFF10, 0xFF19)) return true;
    return false;
}

bool is_alphanumeric(char32_t cp) {
    return is_letter(cp) || is_numeric(cp);
}

void append_lower(std::string& out, char32_t cp) {
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
        out += 'i';
        append_utf8(out, 0x307);
        return;
    }
    append_utf8(out, lower_simple(cp));
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    char32_t prev = 0;
    while (pos < s.size()) {
        char32_t cp = next_code_point(s, pos);
        if (cp == 0x3A3) {
            // Final sigma: after a letter and not before one.
            std::size_t look = pos;
            bool next_is_letter = look < s.size() && is_letter(next_code_point(s, look));
            if (prev && is_letter(prev) && !next_is_letter) {
                append_utf8(out, 0x3C2);
                prev = cp;
                continue;
            }
        }
        append_lower(out, cp);
        prev = cp;
    }
    return out;
}

// Decodes one scalar value at s[i]; on an invalid sequence returns U+FFFD and the length of the
// bytes to skip (the maximal prefix that could have started a valid sequence, at least 1).
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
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
        return {U'\uFFFD', 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return {U'\uFFFD', k};
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {U'\uFFFD', k};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto [cp, len] = decode_one(bytes, i);
        append_utf8(out, cp);
        i += len;
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode_one(text, i);
        i += len;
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
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    append_utf8(out, cp);
        }
    }
    out += '"';
    return out;
}

}  // namespace veltrin::unicode

namespace veltrin {

std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string utf8_lossy(std::string_view bytes) {
    return unicode::utf8_lossy(bytes);
}
std::string debug_quote(std::string_view text) {
    return unicode::debug_quote(text);
}

}  // namespace veltrin
