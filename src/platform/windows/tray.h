#pragma once
// The icon in the notification area and its balloons (shown as toasts on Windows 10/11).
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::platform::win {

// text cut to at most max UTF-16 units, ending in "…" when cut; a surrogate pair is never split.
std::wstring cut_utf16(std::wstring_view text, std::size_t max);

// The tray menu, top to bottom: "Open Veltrin", the modules' entries (kMenuFirstEntry + their
// index), a separator (id 0), "Quit Veltrin". Labels are shown as they are ('&' marks nothing).
constexpr UINT kMenuOpen = 1, kMenuQuit = 2, kMenuFirstEntry = 100;
struct MenuItem {
    UINT id;
    std::wstring text;
};
std::vector<MenuItem> tray_menu(const std::vector<std::string>& entry_labels);

// The application icon: resource 1 of the program when it has one, else the stock one. The
// program's icon is never freed; nullptr only when even the stock icon cannot be loaded.
HICON app_icon();

// One icon of the owner window, removed on destruction. While added it is the target of
// tray_notify (win.h); balloons may come from any thread.
class TrayIcon {
  public:
    TrayIcon(HWND owner, UINT callback_message, HICON icon, std::wstring tip);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Adds the icon (again, after the shell restarted). False, with a diagnostic line, when the
    // shell refused it.
    bool add();
    void remove();
    bool added() const;
    // A balloon; false when the icon is not there or the shell refused it.
    bool notify(std::wstring_view title, std::wstring_view body);

  private:
    NOTIFYICONDATAW data(UINT flags) const;

    HWND owner_;
    UINT callback_message_;
    HICON icon_;
    std::wstring tip_;
    mutable std::mutex mu_;
    bool added_ = false;
};

// What tray_notify reaches: the icon added last, if it is still there.
bool notify_tray(const std::wstring& title, const std::wstring& body);

}  // namespace veltrin::platform::win
