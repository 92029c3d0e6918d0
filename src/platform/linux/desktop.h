#pragma once
// Pieces of the Linux desktop shared by its source files.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/kernel/services.h"
#include "platform/platform.h"

namespace veltrin::platform {

// $XDG_CONFIG_HOME/autostart/com.marvek.veltrin.desktop (~/.config when unset).
std::filesystem::path autostart_entry_path();

// Whether an autostart entry's text starts the program: an entry the user disabled
// (Hidden=true or X-GNOME-Autostart-enabled=false) reads as off.
bool autostart_entry_enabled(std::string_view content);

// Login autostart through an XDG autostart entry holding the executable's absolute path.
class XdgAutostart : public Autostart {
  public:
    explicit XdgAutostart(std::filesystem::path entry);
    Result<bool> enabled() override;
    Status set(bool enabled) override;

  private:
    std::filesystem::path entry_;
};

// The application icon written once to the user's cache folder, for the tray and notifications
// (they take a file, not image data). Empty when it could not be written.
const std::string& icon_file();

// Events for the page in the desktop window (delivered on the main thread, dropped while no
// window is open).
std::shared_ptr<EventSink> page_events();

}  // namespace veltrin::platform
