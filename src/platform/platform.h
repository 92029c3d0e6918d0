#pragma once
// The platform facilities the core uses, as small interfaces. The Linux desktop and the headless
// server implement them; the core never includes a toolkit header.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace veltrin::platform {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Shows one desktop notification; failures are ignored.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Pushes named events with a JSON payload to the page. Callable from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& name, const std::string& payload_json) = 0;
};

class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual Result<bool> enabled() = 0;
    virtual Status set(bool enabled) = 0;
};

class LinkOpener {
  public:
    virtual ~LinkOpener() = default;
    virtual Status open_url(const std::string& url) = 0;  // http(s) only, in the system browser
    virtual Status reveal(const std::filesystem::path& file) = 0;  // shows the file in its folder
    virtual Status open_folder(const std::filesystem::path& dir) = 0;
};

// $VELTRIN_DATA_DIR, else $XDG_DATA_HOME/veltrin, else ~/.local/share/veltrin, else ".".
std::filesystem::path data_dir();

}  // namespace veltrin::platform
