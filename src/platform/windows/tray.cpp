/*
 * Runs the program's single notification-area icon, its balloons and its menu list. TrayIcon
 * describes the icon with a fixed uID of 1 on its owner window; add puts it in the tray, replacing
 * a stale one, and makes it the current icon, while remove clears that. tray_notify widens its
 * text and goes through notify_tray, which takes the global lock and then the icon's own lock
 * before calling notify. Any text placed into the shell's fixed buffers is clipped with cut_utf16.
 */
#include "platform/windows/tray.h"

#include <algorithm>
#include <cwchar>

#include "core/base/log.h"
#include "platform/windows/win.h"

namespace veltrin::platform::win {

namespace {

// Title and text of a balloon, in UTF-16 units with the terminating zero.
constexpr std::size_t kTitleUnits = ARRAYSIZE(NOTIFYICONDATAW{}.szInfoTitle);
constexpr std::size_t kBodyUnits = ARRAYSIZE(NOTIFYICONDATAW{}.szInfo);
constexpr std::size_t kTipUnits = ARRAYSIZE(NOTIFYICONDATAW{}.szTip);

// g_current_mu guards g_current and is held for the whole of a balloon, so an icon cannot be
// removed while one is being sent.
std::mutex g_current_mu;
TrayIcon* g_current = nullptr;  // the icon tray_notify reaches

// N counts the terminating zero, so at most N-1 units are copied.
template <std::size_t N>
void copy_into(wchar_t (&dst)[N], std::wstring_view text) {
    std::wstring cut = cut_utf16(text, N - 1);
    std::copy(cut.begin(), cut.end(), dst);
    dst[cut.size()] = L'\0';
}

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

// The ellipsis is one UTF-16 unit, so the result never exceeds max. Example: "Hi there" with max 4
// keeps 3 units, drops the space to leave "Hi", and returns "Hi…". A max of 0 gives an empty
// string with no ellipsis.
std::wstring cut_utf16(std::wstring_view text, std::size_t max) {
    if (text.size() <= max) return std::wstring(text);
    if (max == 0) return {};
    std::size_t keep = max - 1;  // room for the ellipsis
    if (keep > 0 && is_high_surrogate(text[keep - 1])) --keep;
    // No trailing space before the ellipsis.
    while (keep > 0 && (text[keep - 1] == L' ' || text[keep - 1] == L'\n')) --keep;
    return std::wstring(text.substr(0, keep)) + L'\u2026';
}

std::vector<MenuItem> tray_menu(const std::vector<std::string>& entry_labels) {
    std::vector<MenuItem> items{{kMenuOpen, L"Open Veltrin"}};
    for (std::size_t i = 0; i < entry_labels.size(); ++i) {
        std::wstring text;
        // Doubling '&' stops the menu from reading it as a mnemonic marker: "A&B" becomes "A&&B".
        for (wchar_t c : widen(entry_labels[i])) text.append(c == L'&' ? 2 : 1, c);
        items.push_back({kMenuFirstEntry + static_cast<UINT>(i), std::move(text)});
    }
    // Id 0 with empty text marks the separator.
    items.push_back({0, L""});
    items.push_back({kMenuQuit, L"Quit Veltrin"});
    return items;
}

// Asks for the small-icon size the system uses, so the tray gets a matching image.
HICON app_icon() {
    int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
    if (auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1),
                                                  IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR)))
        return icon;
    return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
}

TrayIcon::TrayIcon(HWND owner, UINT callback_message, HICON icon, std::wstring tip)
    : owner_(owner), callback_message_(callback_message), icon_(icon), tip_(std::move(tip)) {}

TrayIcon::~TrayIcon() { remove(); }

// The fixed uID of 1 makes add, modify and delete all address the same icon of the owner window.
NOTIFYICONDATAW TrayIcon::data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner_;
    d.uID = 1;
    d.uFlags = flags;
    return d;
}

// NIM_ADD fails when the window already has an icon with this id, hence the delete and retry.
// NIF_SHOWTIP keeps the standard tooltip, which version 4 otherwise hides.
bool TrayIcon::add() {
    {
        std::lock_guard lock(mu_);
        auto d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        d.uCallbackMessage = callback_message_;
        d.hIcon = icon_;
        copy_into(d.szTip, tip_);
        // An icon this window already has is replaced.
        added_ = Shell_NotifyIconW(NIM_ADD, &d) ||
                 (Shell_NotifyIconW(NIM_DELETE, &d) && Shell_NotifyIconW(NIM_ADD, &d));
        if (!added_) {
            diag("the shell did not take the tray icon (it is added again when the taskbar "
                 "restarts)");
            return false;
        }
        // A refused version is only logged, and the icon stays added.
        d.uVersion = NOTIFYICON_VERSION_4;
        if (!Shell_NotifyIconW(NIM_SETVERSION, &d))
            diag("the shell refused the tray icon's version 4 messages");
    }
    // Locks are always taken in this order: the current icon's, then an icon's own.
    std::lock_guard current(g_current_mu);
    // The icon added last becomes the target of tray_notify.
    g_current = this;
    return true;
}

// Safe to call twice, as the destructor does: it does nothing once added_ is false.
void TrayIcon::remove() {
    {
        std::lock_guard current(g_current_mu);
        if (g_current == this) g_current = nullptr;
    }
    std::lock_guard lock(mu_);
    if (!added_) return;
    auto d = data(0);
    Shell_NotifyIconW(NIM_DELETE, &d);
    added_ = false;
}

bool TrayIcon::added() const {
    std::lock_guard lock(mu_);
    return added_;
}

bool TrayIcon::notify(std::wstring_view title, std::wstring_view body) {
    std::lock_guard lock(mu_);
    if (!added_) return false;
    auto d = data(NIF_INFO);
    copy_into(d.szInfoTitle, title);
    copy_into(d.szInfo, body);
    d.dwInfoFlags = NIIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &d);
}

// Keeping the lock across notify makes a remove on another thread wait until the balloon has been
// sent.
bool notify_tray(const std::wstring& title, const std::wstring& body) {
    std::lock_guard current(g_current_mu);
    return g_current && g_current->notify(title, body);
}

void tray_notify(const std::string& title, const std::string& body) {
    // A balloon that cannot be shown is dropped without a word.
    notify_tray(widen(title), widen(body));
}

}  // namespace veltrin::platform::win
