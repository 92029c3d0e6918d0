#pragma once
// Whole-file reads and atomic replacement.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace veltrin {

// The file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes a file atomically: a temporary file in the same folder, flushed, then renamed over.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         bool user_only = false);

}  // namespace veltrin
