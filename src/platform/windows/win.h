#pragma once
// Pieces of the Windows desktop shared by its source files. Text crosses every Windows API as
// UTF-16 (the wide functions); inside the program it is UTF-8.
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrin::platform::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path from UTF-8 text and back (std::filesystem would read narrow text in the ANSI code page).
std::filesystem::path utf8_path(std::string_view utf8);
std::string path_utf8(const std::filesystem::path& p);

// An environment variable as UTF-8 (read through the wide API); empty when unset.
std::string env(const char* name);

// The text of a Windows error code (GetLastError), one line.
std::string error_text(unsigned long code);

// Shows a notification from the tray icon (a toast on Windows 10/11). Title and text are cut to
// what the shell takes. Does nothing while the tray icon is not there.
void tray_notify(const std::string& title, const std::string& body);

}  // namespace veltrin::platform::win
