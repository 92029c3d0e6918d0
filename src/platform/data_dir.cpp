/*
 * Picks the data folder from the environment: an explicit VELTRIN_DATA_DIR first, then a folder
 * under the XDG data home, then one under the home folder, else the working directory.
 */
#include <cstdlib>

#include "platform/platform.h"

namespace veltrin::platform {

std::filesystem::path data_dir() {
    auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    if (auto d = env("VELTRIN_DATA_DIR"); !d.empty()) return d;
    if (auto x = env("XDG_DATA_HOME"); !x.empty()) return std::filesystem::path(x) / "veltrin";
    if (auto h = env("HOME"); !h.empty())
        return std::filesystem::path(h) / ".local" / "share" / "veltrin";
    return ".";
}

}  // namespace veltrin::platform
