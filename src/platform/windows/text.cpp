/*
 * Converts text between the UTF-8 used inside the program and the UTF-16 of the Win32 API, and
 * uses that conversion to read environment variables and to turn Windows error codes into readable
 * messages.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/windows/win.h"

namespace veltrin::platform::win {

// Two passes: the first asks for the length, the second fills the buffer. A failed length query
// gives an empty string.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(),
                            n, nullptr, nullptr);
    return out;
}

std::filesystem::path utf8_path(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_utf8(const std::filesystem::path& p) { return narrow(p.native()); }

// Reading through _wgetenv keeps non-ASCII values intact; an unset variable and an empty one both
// give "".
std::string env(const char* name) {
    const wchar_t* v = _wgetenv(widen(name).c_str());
    return v ? narrow(v) : std::string();
}

// FormatMessageW allocates the buffer, which LocalFree releases. Trailing line breaks, spaces and
// periods are trimmed so the text fits mid-sentence: "Access is denied.\r\n" becomes "Access is
// denied". A code with no message becomes "Windows error " followed by its decimal number.
std::string error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

}  // namespace veltrin::platform::win
