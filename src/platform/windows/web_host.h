#pragma once
// Where the desktop shows its page. Today a browser window in app mode (Edge, on every Windows
// 10/11), else the default browser; an embedded view can take its place behind the same seam.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace veltrin::platform::win {

class WebHost {
  public:
    virtual ~WebHost();
    // Opens a window on url (again: each call may open one more). Returns at once.
    virtual Status show(const std::string& url) = 0;
};

// Edge's --app mode: a window without tabs or address bar. Without Edge, the default browser.
class EdgeAppHost : public WebHost {
  public:
    Status show(const std::string& url) override;
};

// msedge.exe from the App Paths key (the machine's, then the user's); nullopt when Edge is not
// installed.
std::optional<std::filesystem::path> find_edge();

// One argument quoted the way CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote_arg(std::wstring_view arg);
// The command line that starts exe in app mode on url.
std::wstring edge_command_line(const std::filesystem::path& exe, std::string_view url);

}  // namespace veltrin::platform::win
