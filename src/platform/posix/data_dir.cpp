/*
 * Resolves the data folder from environment variables, falling back through the home folder's
 * usual share path to the current directory.
 */
#include <cstdlib>

#include "platform/platform.h"

namespace veltrin::platform {

namespace {
// An unset variable and one set to an empty string both give "", so both fall through to the next
// choice.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

std::filesystem::path default_data_dir() {
    if (auto x = env("XDG_DATA_HOME"); !x.empty()) return std::filesystem::path(x) / "veltrin";
    if (auto h = env("HOME"); !h.empty())
        return std::filesystem::path(h) / ".local" / "share" / "veltrin";
    return ".";
}

std::filesystem::path data_dir() {
    if (auto d = env("VELTRIN_DATA_DIR"); !d.empty()) return d;
    return default_data_dir();
}

}  // namespace veltrin::platform
