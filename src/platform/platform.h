#pragma once
// Where the program keeps its data.
#include <filesystem>
#include <string>

namespace veltrin::platform {

// $VELTRIN_DATA_DIR, else $XDG_DATA_HOME/veltrin, else ~/.local/share/veltrin, else "."
// (on Windows: $VELTRIN_DATA_DIR, else the local application data folder + \Veltrin, else ".").
std::filesystem::path data_dir();
// The folder data_dir() gives when $VELTRIN_DATA_DIR is not set.
std::filesystem::path default_data_dir();

}  // namespace veltrin::platform
