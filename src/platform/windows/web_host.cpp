#include "platform/windows/web_host.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "core/base/log.h"
#include "platform/windows/raii.h"
#include "platform/windows/win.h"

namespace veltrin::platform::win {

namespace fs = std::filesystem;

WebHost::~WebHost() = default;

std::wstring quote_arg(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each one is doubled.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out += L'"';
    return out;
}

std::wstring edge_command_line(const fs::path& exe, std::string_view url) {
    // The program name is read up to the next quote, without escapes (a path holds no quote).
    return L"\"" + exe.native() + L"\" " + quote_arg(L"--app=" + widen(url));
}

std::optional<fs::path> find_edge() {
    constexpr const wchar_t* kAppPath =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        wchar_t buf[MAX_PATH * 2];
        DWORD size = sizeof buf;
        // The key's default value; REG_EXPAND_SZ is expanded.
        if (RegGetValueW(root, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
            ERROR_SUCCESS)
            continue;
        std::wstring path(buf);
        if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"')
            path = path.substr(1, path.size() - 2);
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
            return fs::path(path);
    }
    return std::nullopt;
}

namespace {

Status open_in_browser(const std::string& url) {
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r > 32) return {};
    return fail(AppError::other("could not open the page in the browser: " +
                                error_text(static_cast<unsigned long>(r))));
}

}  // namespace

Status EdgeAppHost::show(const std::string& url) {
    // Whichever process draws the window (Edge hands it to one already running) may come to the
    // front: this one may, having been started or asked by the user.
    AllowSetForegroundWindow(ASFW_ANY);
    if (auto edge = find_edge()) {
        std::wstring cmd = edge_command_line(*edge, url);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(edge->c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &si, &pi)) {
            Handle process(pi.hProcess), thread(pi.hThread);
            return {};
        }
        diag("could not start Edge (" + error_text(GetLastError()) +
             "); opening the page in the default browser");
    }
    return open_in_browser(url);
}

}  // namespace veltrin::platform::win
