// Links in the default browser and folders in Explorer, through the shell.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "core/net/url.h"
#include "platform/windows/desktop.h"
#include "platform/windows/win.h"

namespace veltrin::platform::win {

namespace fs = std::filesystem;

namespace {

// COM for the shell calls of this thread, for as long as the object lives.
class ComScope {
  public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComScope(const ComScope&) = delete;
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }

  private:
    HRESULT hr_;
};

Status shell_open(const std::wstring& target, const std::string& shown) {
    ComScope com;
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return fail(windows_error(fmt::format("cannot open {}", shown), GetLastError()));
    return {};
}

// Links go to the default browser and folders to Explorer; nothing here ever runs a file.
class ShellLinks : public LinkOpener {
  public:
    Status open_url(const std::string& url) override {
        auto parts = parse_url(url);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
            return fail(AppError::other("only http and https links can be opened"));
        return shell_open(widen(url), url);
    }

    Status reveal(const fs::path& file) override {
        std::error_code ec;
        fs::path p = fs::absolute(file, ec);
        if (ec || !fs::exists(p, ec))
            return fail(AppError::other("no such file or folder: " + path_utf8(file)));
        if (select_in_explorer(p)) return {};
        return open_folder(fs::is_directory(p, ec) ? p : p.parent_path());
    }

    Status open_folder(const fs::path& dir) override {
        std::error_code ec;
        fs::path p = fs::absolute(dir, ec);
        if (ec || !fs::is_directory(p, ec))
            return fail(AppError::other("not a folder: " + path_utf8(dir)));
        return shell_open(p.native(), path_utf8(p));
    }

  private:
    // An Explorer window on the item's folder with the item selected.
    static bool select_in_explorer(const fs::path& p) {
        ComScope com;
        PIDLIST_ABSOLUTE raw = nullptr;
        if (FAILED(SHParseDisplayName(p.c_str(), nullptr, &raw, 0, nullptr))) return false;
        std::unique_ptr<ITEMIDLIST, decltype(&CoTaskMemFree)> item(raw, &CoTaskMemFree);
        return SUCCEEDED(SHOpenFolderAndSelectItems(item.get(), 0, nullptr, 0));
    }
};

}  // namespace

std::shared_ptr<LinkOpener> shell_links() {
    return std::make_shared<ShellLinks>();
}

}  // namespace veltrin::platform::win
