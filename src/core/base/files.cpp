/*
 * Whole-file reads, the wording of errno values and the removal of leftover temporaries.
 */
#include "core/base/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace veltrin {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // bad() catches a read failure during the copy; a file that opens but is empty gives an empty
    // string, not nullopt.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::string errno_message(int err) {
    if (err == ENOSPC) return "the disk is full (no space left on device)";
    return std::strerror(err);
}

void remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".tmp-";
    std::error_code ec;
    // A bare file name lists the current folder. Any error opening or stepping through the listing
    // ends the loop without a report.
    for (fs::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // At least one character must follow the prefix, so a file named exactly "<name>.tmp-" is
        // kept; removal errors are ignored.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

}  // namespace veltrin
