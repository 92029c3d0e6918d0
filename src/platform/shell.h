#pragma once
// Entry points of the two front-end hosts: the desktop window and the headless server.
#include <string>

#include "core/app.h"
#include "core/commands.h"

namespace veltrin::platform {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
};

// The headless server (`veltrin serve`): blocks until the process is asked to stop.
int run_serve(AppState& app, const CommandTable& commands, const ServeOptions& opts);

// Services the headless mode provides (notifications to the log, no autostart).
Services headless_services(const std::filesystem::path& data_dir);

#ifdef VELTRIN_HAVE_DESKTOP
// The desktop window with tray; returns the process exit status.
int run_desktop(AppState& app, const CommandTable& commands);
// Services of the desktop: keyring secrets (file fallback), notifications, autostart, links.
Services desktop_services(const std::filesystem::path& data_dir);
#endif

}  // namespace veltrin::platform
