#pragma once
// Diagnostics: one line on standard error, prefixed "[veltrin] ", with control characters and
// invalid UTF-8 escaped (see one_line), whatever the text holds.
#include <string_view>

namespace veltrin {

void diag(std::string_view line);

}  // namespace veltrin
