#pragma once
// Diagnostics: one line on standard error, prefixed "[veltrin] ".
#include <string_view>

namespace veltrin {

void diag(std::string_view line);

}  // namespace veltrin
