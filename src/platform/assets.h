#pragma once
// The built front end, embedded at build time.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace veltrin::assets {

struct Asset {
    const char* path;  // "/index.html", "/assets/app.js", ...
    const unsigned char* data;
    std::size_t size;
};

std::span<const Asset> all();

// Looks up an asset by its path ("/" means "/index.html").
std::optional<Asset> find(std::string_view path);

// A Content-Type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace veltrin::assets
