// One desktop per data folder: the first launch takes the folder's mutex and makes the hidden
// window right away, so that a later launch finds it while the first one is still starting.
#include <cstdio>
#include <memory>

#include "core/base/log.h"
#include "platform/shell.h"
#include "platform/windows/shell_window.h"

namespace veltrin::platform {

namespace {

// Both live as long as the process.
win::Handle g_claim;
std::unique_ptr<win::ShellWindow> g_window;

// How long a later launch waits for the first one's window to appear.
constexpr std::chrono::seconds kFindWindowWait{5};

}  // namespace

win::ShellWindow* win::desktop_window() { return g_window.get(); }

DesktopStart claim_desktop_instance(const std::filesystem::path& data_dir) {
    const std::wstring key = win::folder_key(data_dir);
    auto claim = win::take_instance(key);
    if (!claim) {
        if (!win::ask_to_show(key, kFindWindowWait))
            diag("Veltrin already runs on this data folder but did not answer; not starting a "
                 "second one");
        else
            diag("Veltrin already runs on this data folder: asked it to show its window");
        return DesktopStart::Forwarded;
    }
    g_claim = std::move(*claim);
    g_window = std::make_unique<win::ShellWindow>(key);
    if (!*g_window) {
        g_window.reset();
        return DesktopStart::NoDisplay;
    }
    return DesktopStart::Primary;
}

}  // namespace veltrin::platform
