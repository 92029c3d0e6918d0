#pragma once
// Where the program keeps its data.
#include <filesystem>
#include <string>

namespace veltrin::platform {

// $VELTRIN_DATA_DIR, else $XDG_DATA_HOME/veltrin, else ~/.local/share/veltrin, else ".".
std::filesystem::path data_dir();

}  // namespace veltrin::platform
