// The Windows desktop: the app served on loopback to a browser window in app mode (web_host.h),
// the tray icon with its menu, and the hidden window that runs it all on the main thread. Closing
// the browser window leaves the app in the tray; "Quit Veltrin" ends it.
#include <windows.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/kernel/app.h"
#include "platform/shell.h"
#include "platform/windows/page_server.h"
#include "platform/windows/shell_window.h"
#include "platform/windows/tray.h"
#include "platform/windows/web_host.h"
#include "platform/windows/win.h"

namespace veltrin::platform {

namespace {

// VELTRIN_TEST_HOOKS=1: the page's address goes to the log and no browser opens (programs run
// under wine would hand it to the host's browser).
class LogHost : public win::WebHost {
  public:
    Status show(const std::string& url) override {
        diag("test-page: " + url);
        return {};
    }
};

struct Desktop {
    AppState& app;
    win::ShellWindow& window;
    win::PageServer& server;
    std::unique_ptr<win::WebHost> host;
    std::vector<TrayEntry> entries;
    win::TrayIcon icon;

    void show_page() {
        if (auto s = host->show(server.url()); !s)
            diag(fmt::format("could not open the page: {}", s.error().message()));
    }

    // A module's entry runs on the pool; what it answers is shown as a notification.
    void run_entry(const TrayEntry& entry) {
        app.pool.post([&app = app, entry] {
            auto r = entry.run(app);
            if (!r)
                diag(fmt::format("{} failed: {}", entry.label, r.error().message()));
            else if (!r->empty())
                app.notify("Veltrin", *r);
        });
    }

    void choose(UINT id) {
        if (id == win::kMenuOpen) show_page();
        if (id == win::kMenuQuit) PostQuitMessage(0);
        if (id >= win::kMenuFirstEntry && id - win::kMenuFirstEntry < entries.size())
            run_entry(entries[id - win::kMenuFirstEntry]);
    }

    void show_menu(POINT at) {
        std::vector<std::string> labels;
        for (const auto& e : entries) labels.push_back(e.label);
        win::Menu menu(CreatePopupMenu());
        if (!menu) {
            diag("could not make the tray menu: " + win::error_text(GetLastError()));
            return;
        }
        for (const auto& item : win::tray_menu(labels))
            AppendMenuW(menu.get(), item.id ? MF_STRING : MF_SEPARATOR, item.id,
                        item.id ? item.text.c_str() : nullptr);
        SetMenuDefaultItem(menu.get(), win::kMenuOpen, FALSE);  // what a double click does
        // Without the foreground the menu would not close when the user clicks elsewhere.
        HWND hwnd = window.hwnd();
        SetForegroundWindow(hwnd);
        UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        UINT id = static_cast<UINT>(TrackPopupMenu(
            menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align,
            at.x, at.y, 0, hwnd, nullptr));
        PostMessageW(hwnd, WM_NULL, 0, 0);
        choose(id);
    }

    void on_tray(UINT event, POINT at) {
        switch (event) {
            case WM_CONTEXTMENU:
                show_menu(at);
                break;
            case WM_LBUTTONDBLCLK:
            case NIN_KEYSELECT:
                show_page();
                break;
        }
    }
};

HWND g_quit_target = nullptr;

// Ctrl+C or the console closing (when started from one) ends the app like "Quit Veltrin".
BOOL WINAPI on_console_event(DWORD) {
    if (g_quit_target) PostMessageW(g_quit_target, WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace

int run_desktop(AppState& app, const CommandTable& table, const std::vector<Module>& modules) {
    if (!win::desktop_window()) {
        switch (claim_desktop_instance(app.data_dir)) {
            case DesktopStart::Forwarded:
                return 0;
            case DesktopStart::NoDisplay:
                return 1;
            case DesktopStart::Primary:
                break;
        }
    }
    win::ShellWindow& window = *win::desktop_window();
    CommandTable commands = table;
    if (test_hooks_enabled()) add_test_commands(commands);
    auto hub = std::dynamic_pointer_cast<EventHub>(app.services.events);
    if (!hub) {
        diag("desktop: the application state has no event stream for the page");
        return 1;
    }
    HICON icon = win::app_icon();
    if (!icon) {
        std::fprintf(stderr, "app icon\n");
        return 1;
    }
    auto server = win::PageServer::start(app, commands, hub);
    if (!server) {
        diag(fmt::format("desktop: {}", one_line(server.error().message())));
        return 1;
    }

    std::unique_ptr<win::WebHost> host;
    if (test_hooks_enabled())
        host = std::make_unique<LogHost>();
    else
        host = std::make_unique<win::EdgeAppHost>();
    Desktop d{app,
              window,
              **server,
              std::move(host),
              tray_entries(modules),
              win::TrayIcon(window.hwnd(), win::ShellWindow::kTrayMessage, icon, L"Veltrin")};
    window.on_show = [&d] { d.show_page(); };
    window.on_tray = [&d](UINT event, POINT at) { d.on_tray(event, at); };
    window.on_taskbar_created = [&d] { d.icon.add(); };
    window.on_quit = [] { PostQuitMessage(0); };
    g_quit_target = window.hwnd();
    SetConsoleCtrlHandler(on_console_event, TRUE);

    // The setup hook: the background loops, then the tray.
    start_modules(app, modules);
    d.icon.add();
    diag(fmt::format("the page is served on 127.0.0.1:{}", (*server)->port()));
    d.show_page();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    // "Quit Veltrin": work in flight is not awaited (SQLite's log keeps what was committed).
    (*server)->stop();
    d.icon.remove();
    app.shutdown.cancel();
    hub->close();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace veltrin::platform
