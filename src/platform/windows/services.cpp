// The Windows desktop's facilities: secrets (secrets.cpp), tray notifications, autostart through
// the Run key (autostart.cpp), the shell for links and folders (links.cpp), and the page's event
// stream (the page is served over loopback HTTP, as by `veltrin serve`).
#include "platform/shell.h"
#include "platform/windows/desktop.h"
#include "platform/windows/win.h"

namespace veltrin::platform {

namespace {

// Notifications from the tray icon (the tray's code shows them).
class TrayNotifier : public Notifier {
  public:
    void notify(const std::string& title, const std::string& body) override {
        win::tray_notify(title, body);
    }
};

}  // namespace

Services desktop_services(const std::filesystem::path& data_dir) {
    Services s;
    s.secrets = desktop_secret_store(data_dir);
    s.notifier = std::make_shared<TrayNotifier>();
    s.autostart = win::run_key_autostart();
    s.links = win::shell_links();
    s.events = headless_services(data_dir).events;
    return s;
}

}  // namespace veltrin::platform
