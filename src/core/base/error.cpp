#include "core/base/error.h"

#include <fmt/format.h>

namespace veltrin {

std::string AppError::message() const {
    switch (kind) {
        case Kind::Http:
            return fmt::format("network error: {}", text);
        case Kind::Io:
            return fmt::format("io error: {}", text);
        case Kind::Json:
            return fmt::format("bad json: {}", text);
        case Kind::NotConfigured:
            return fmt::format("{} is not configured yet — open Settings", text);
        case Kind::Prowlarr:
            return fmt::format("Prowlarr rejected the request ({}): {}", status, body);
        case Kind::Qbit:
            return fmt::format("qBittorrent rejected the request ({}): {}", status, body);
        case Kind::QbitAuth:
            return "qBittorrent login failed — check the username and password";
        case Kind::NoDownloadSource:
            return "this release has no usable magnet link or download URL";
        case Kind::Other:
            return text;
    }
    return text;
}

std::string truncate_chars(const std::string& s, std::size_t max_chars) {
    std::size_t chars = 0, i = 0;
    while (i < s.size() && chars < max_chars) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
        i += len;
        ++chars;
    }
    return s.substr(0, std::min(i, s.size()));
}

}  // namespace veltrin
