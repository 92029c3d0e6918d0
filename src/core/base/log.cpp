#include "core/base/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace veltrin {

void diag(std::string_view line) {
    std::string s = fmt::format("[veltrin] {}\n", line);
    std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace veltrin
