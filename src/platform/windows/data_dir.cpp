#include <windows.h>

#include <shlobj.h>

#include <memory>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace veltrin::platform {

namespace fs = std::filesystem;

fs::path default_data_dir() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> folder(raw, &CoTaskMemFree);
    // The local folder, not the roaming one: the database and its journals must not roam.
    if (SUCCEEDED(hr) && folder && *folder) return fs::path(folder.get()) / L"Veltrin";
    return ".";
}

fs::path data_dir() {
    if (auto d = win::env("VELTRIN_DATA_DIR"); !d.empty()) return win::utf8_path(d);
    return default_data_dir();
}

}  // namespace veltrin::platform
