#include "core/base/log.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/base/text.h"

namespace veltrin {

void diag(std::string_view line) {
    // Lines often carry a peer's words: one call is always one line, with no terminal controls.
    std::string s = fmt::format("[veltrin] {}\n", one_line(line));
    std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace veltrin
