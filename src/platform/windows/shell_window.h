#pragma once
// The desktop's hidden window and the one-instance-per-data-folder rule. The window is never
// shown: it owns the tray icon, takes the tray's and the shell's messages, and is where a second
// launch on the same data folder finds the running one (by a class name holding the folder's key).
// It is a hidden top-level window, not a message-only one: those miss the shell's broadcast
// "TaskbarCreated" and cannot be found with FindWindowW.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/windows/raii.h"

namespace veltrin::platform::win {

// 16 hex digits naming a data folder: a hash of its full path, case folded (as NTFS compares).
std::wstring folder_key(const std::filesystem::path& data_dir);

// The data folder's mutex (Local\Veltrin-<key>) when this process is the first to take it;
// nullopt when another process holds it. Kept for the life of the process.
std::optional<Handle> take_instance(const std::wstring& key);

// Asks the process that holds key to show its page: waits up to `wait` for its window (it may be
// starting), lets it take the foreground, posts the request. False when no window appeared.
bool ask_to_show(const std::wstring& key, std::chrono::milliseconds wait);

class ShellWindow {
  public:
    // The tray icon's callback message.
    static constexpr UINT kTrayMessage = WM_APP + 1;

    explicit ShellWindow(const std::wstring& key);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    explicit operator bool() const { return hwnd_ != nullptr; }

    // Handlers, all on the window's thread.
    std::function<void()> on_show;              // a later launch asked for the page
    std::function<void()> on_taskbar_created;   // the shell (re)started: add the icon again
    std::function<void(UINT event, POINT at)> on_tray;  // kTrayMessage, NOTIFYICON_VERSION_4
    std::function<void()> on_quit;              // WM_CLOSE, the session ending

    // The registered message a later launch posts.
    static UINT show_message();

  private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    std::wstring class_name_;
    HWND hwnd_ = nullptr;
};

}  // namespace veltrin::platform::win

namespace veltrin::platform::win {

// The hidden window of this process's desktop, made by claim_desktop_instance (shell.h) together
// with the data folder's claim; nullptr before.
ShellWindow* desktop_window();

}  // namespace veltrin::platform::win
