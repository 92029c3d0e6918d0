/*
 * Resolves a request path to an embedded asset by a linear scan of all(), with the empty path and
 * "/" both meaning the index page, and picks a Content-Type from the file extension alone.
 */
#include "platform/assets.h"

namespace veltrin::assets {

std::optional<Asset> find(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& a : all())
        if (path == a.path) return a;
    return std::nullopt;
}

// Suffixes are checked in order; any path not listed, including one with no extension, gets the
// generic binary type.
std::string_view mime_type(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".ttf")) return "font/ttf";
    return "application/octet-stream";
}

}  // namespace veltrin::assets
