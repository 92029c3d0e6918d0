#include "core/base/error.h"

#include <fmt/format.h>

#include "core/base/text.h"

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
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < s.size() && chars < max_chars; ++chars)
        unicode::next_code_point(s, pos);
    return s.substr(0, pos);
}

}  // namespace veltrin
