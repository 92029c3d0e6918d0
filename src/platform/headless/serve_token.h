#pragma once
// The access token of `veltrin serve`, kept in the data folder so that a bookmarked address
// outlives restarts.
#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace veltrin::platform {

// data folder + "serve-token": the token as hex, readable by the user only.
std::filesystem::path serve_token_path(const std::filesystem::path& data_dir);

// The kept token; made (atomically, 0600) when there is none, replaced by a new one when `renew`.
// A file that holds no usable token is an error naming `veltrin serve --new-token`, and is left
// as it is.
Result<std::string> serve_token(const std::filesystem::path& data_dir, bool renew);

}  // namespace veltrin::platform
