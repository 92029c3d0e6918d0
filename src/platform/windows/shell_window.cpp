/*
 * Keeps one desktop process per data folder and gives it a hidden window to be reached through.
 * folder_key turns the folder into a 16-digit key; take_instance claims a named mutex built from
 * it, and a launch that finds the mutex taken calls ask_to_show, which looks for the window whose
 * class and title are both "Veltrin-<key>" and posts it the registered show message. ShellWindow
 * registers that class and creates the window with itself as the creation parameter. proc then
 * routes each message through GWLP_USERDATA to handle, which calls whichever std::function handler
 * is set.
 */
#include "platform/windows/shell_window.h"

#include <fmt/format.h>

#include <cstdint>
#include <thread>

#include "core/base/log.h"
#include "platform/windows/win.h"

namespace veltrin::platform::win {

namespace fs = std::filesystem;

namespace {

// One name serves as the window class, the window title and the mutex suffix, so all three follow
// from the same key.
std::wstring class_name(const std::wstring& key) { return L"Veltrin-" + key; }

// Registered once per process; the shell broadcasts this message to top-level windows when the
// taskbar is recreated.
UINT taskbar_created() {
    static const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
    return msg;
}

}  // namespace

// Falls back to the absolute, normalized path when canonicalizing fails. Trailing separators are
// stripped but never below 3 units, so "C:\" keeps its root. Upper-casing makes "c:\data\" and
// "C:\Data" hash alike, since both become "C:\DATA".
std::wstring folder_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(data_dir, ec);
    if (ec) dir = fs::absolute(data_dir, ec).lexically_normal();
    std::wstring text = dir.native();
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the UTF-16 units
    for (wchar_t c : text) {
        h ^= static_cast<std::uint16_t>(c);
        h *= 1099511628211ull;
    }
    // Zero-padded, so the key is always exactly 16 hex digits.
    return widen(fmt::format("{:016x}", h));
}

// GetLastError is read right away because ERROR_ALREADY_EXISTS comes with a valid handle;
// returning nullopt destroys that Handle and closes it. A failed create yields an empty Handle
// rather than nullopt, so the caller goes on as the first instance.
std::optional<Handle> take_instance(const std::wstring& key) {
    Handle mutex(CreateMutexW(nullptr, FALSE, (L"Local\\" + class_name(key)).c_str()));
    DWORD err = GetLastError();
    if (!mutex) {
        // Without the mutex this process cannot tell; it runs rather than refuse to start.
        diag("could not check for another Veltrin on this data folder: " + error_text(err));
        return Handle();
    }
    if (err == ERROR_ALREADY_EXISTS) return std::nullopt;
    return mutex;
}

// Polls every 20 ms until the deadline; with a zero wait it tries exactly once.
bool ask_to_show(const std::wstring& key, std::chrono::milliseconds wait) {
    const std::wstring cls = class_name(key);
    auto deadline = std::chrono::steady_clock::now() + wait;
    HWND target = nullptr;
    while (!(target = FindWindowW(cls.c_str(), cls.c_str()))) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(target, &pid);
    // Lets the running process bring its page to the front, which the foreground rules would
    // otherwise block; pid stays 0 when the window has already gone.
    if (pid) AllowSetForegroundWindow(pid);
    // PostMessageW does not wait, so true means the request was queued, not that the page was
    // shown.
    if (!PostMessageW(target, ShellWindow::show_message(), 0, 0)) {
        diag("could not reach the running Veltrin: " + error_text(GetLastError()));
        return false;
    }
    return true;
}

UINT ShellWindow::show_message() {
    static const UINT msg = RegisterWindowMessageW(L"Veltrin-ShowPage");
    return msg;
}

// A class left registered by an earlier ShellWindow is accepted. On any failure hwnd_ stays null
// and operator bool reports false.
ShellWindow::ShellWindow(const std::wstring& key) : class_name_(class_name(key)) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = class_name_.c_str();
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        diag("could not register the desktop's window class: " + error_text(GetLastError()));
        return;
    }
    // Passing this as lpCreateParams is what lets proc bind the object on WM_NCCREATE.
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, class_name_.c_str(), class_name_.c_str(), WS_POPUP,
                            0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!hwnd_) {
        DWORD err = GetLastError();
        diag("could not create the desktop's window: " +
             (err ? error_text(err) : std::string("no display to open it on")));
        return;
    }
    // A launch at a lower integrity level (an elevated first instance) still gets through.
    for (UINT msg : {show_message(), taskbar_created()})
        ChangeWindowMessageFilterEx(hwnd_, msg, MSGFLT_ALLOW, nullptr);
}

// Clearing GWLP_USERDATA first sends the messages that DestroyWindow generates to DefWindowProcW
// instead of to handle on an object being torn down.
ShellWindow::~ShellWindow() {
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
}

// Messages that arrive before WM_NCCREATE find no pointer and get default handling.
LRESULT CALLBACK ShellWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<ShellWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->hwnd_ = hwnd;  // before CreateWindowExW returns
    }
    auto* self = reinterpret_cast<ShellWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->handle(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT ShellWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
    // An unset handler is a no-op, and every handled message returns 0.
    auto call = [](const auto& f, auto&&... args) {
        if (f) f(std::forward<decltype(args)>(args)...);
        return LRESULT(0);
    };
    // The registered messages are not compile-time constants, so they are tested before the
    // switch.
    if (msg == show_message()) return call(on_show);
    if (msg == taskbar_created()) return call(on_taskbar_created);
    switch (msg) {
        case kTrayMessage:
            // Version 4: the event in the low word of lParam, the anchor point in wParam.
            return call(on_tray, UINT(LOWORD(lp)),
                        POINT{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))});
        case WM_CLOSE:
            return call(on_quit);
        // TRUE lets the session end; on_quit runs only when WM_ENDSESSION confirms it with a
        // nonzero wParam.
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            return wp ? call(on_quit) : 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace veltrin::platform::win
