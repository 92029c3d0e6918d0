// The Windows desktop's own pieces: one instance per data folder across processes, the tray icon
// and its balloon texts, the command line that opens the page in Edge.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/shell.h"
#include "platform/windows/shell_window.h"
#include "platform/windows/tray.h"
#include "platform/windows/web_host.h"
#include "platform/windows/win.h"

namespace fs = std::filesystem;
using namespace veltrin::platform;

namespace {

// The arguments CommandLineToArgvW reads from a command line.
std::vector<std::wstring> split(const std::wstring& cmd) {
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(cmd.c_str(), &n);
    std::vector<std::wstring> out(argv, argv + (argv ? n : 0));
    LocalFree(argv);
    return out;
}

fs::path fresh_dir(const char* name) {
    static int counter = 0;
    // Not ASCII, so that the path crosses every boundary as UTF-16 and UTF-8 correctly.
    fs::path dir = fs::temp_directory_path() /
                   (L"veltrin-\u00e9t\u00e9-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(++counter) + L"-" + win::widen(name));
    fs::create_directories(dir);
    return dir;
}

// Runs this program again as a second launch on data_dir: the exit status is 10 + the
// DesktopStart it got (see SecondLaunch.Claim), or -1 when it did not end within 20 s.
int second_launch(const fs::path& data_dir) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = win::quote_arg(exe) + L" --gtest_filter=SecondLaunch.Claim";
    SetEnvironmentVariableW(L"VELTRIN_TEST_CLAIM_DIR", data_dir.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started =
        CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"VELTRIN_TEST_CLAIM_DIR", nullptr);
    if (!started) return -2;
    win::Handle process(pi.hProcess), thread(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, 20'000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}

struct Launch {
    win::Handle process;
    DWORD wait(DWORD ms) const {
        if (WaitForSingleObject(process.get(), ms) != WAIT_OBJECT_0) return 259;  // still active
        DWORD code = 1;
        GetExitCodeProcess(process.get(), &code);
        return code;
    }
};

// Starts veltrin.exe (next to this test program) on data_dir with the test hooks, its output
// going to log.
Launch start_app(const fs::path& data_dir, const fs::path& log) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::path exe = fs::path(self).parent_path() / L"veltrin.exe";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win::Handle out(CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.get() == INVALID_HANDLE_VALUE) return {};
    SetEnvironmentVariableW(L"VELTRIN_TEST_HOOKS", L"1");
    SetEnvironmentVariableW(L"VELTRIN_DATA_DIR", data_dir.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out.get();
    std::wstring cmd = win::quote_arg(exe.native());
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &si, &pi);
    SetEnvironmentVariableW(L"VELTRIN_TEST_HOOKS", nullptr);
    SetEnvironmentVariableW(L"VELTRIN_DATA_DIR", nullptr);
    if (!ok) return {};
    CloseHandle(pi.hThread);
    return {win::Handle(pi.hProcess)};
}

// The page addresses the app logged (with the test hooks it opens no browser).
std::vector<std::string> pages_in(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("test-page: "); at != std::string::npos) {
            std::string url = line.substr(at + 11);
            while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
            out.push_back(url);
        }
    }
    return out;
}

// Dispatches this thread's messages until done() or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Conditions on other processes change without a message: look again every 20 ms.
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(std::min<long long>(left.count(), 20)),
                                  QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return true;
}

}  // namespace

// The second process of SingleInstance: only runs when that test starts it.
TEST(SecondLaunch, Claim) {
    std::string dir = win::env("VELTRIN_TEST_CLAIM_DIR");
    if (dir.empty()) GTEST_SKIP() << "runs as the second process of SingleInstance tests only";
    std::fflush(nullptr);
    std::_Exit(10 + static_cast<int>(claim_desktop_instance(win::utf8_path(dir))));
}

TEST(SingleInstance, SecondLaunchIsForwardedAndTheFirstShowsItsPage) {
    if (win::env("DISPLAY").empty()) {
        // wine makes no window without one (Windows always can).
        GTEST_SKIP() << "the desktop's window needs a display under wine (run under Xvfb)";
    }
    fs::path dir = fresh_dir("one");
    ASSERT_EQ(claim_desktop_instance(dir), DesktopStart::Primary);
    win::ShellWindow* window = win::desktop_window();
    ASSERT_NE(window, nullptr);
    int shown = 0;
    window->on_show = [&] { ++shown; };

    // The same folder spelled another way is the same instance.
    fs::path other_spelling = dir.parent_path() / L"." / dir.filename();
    EXPECT_EQ(second_launch(other_spelling), 10 + static_cast<int>(DesktopStart::Forwarded));
    EXPECT_TRUE(pump_until([&] { return shown > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(shown, 1);

    // Another folder runs on its own.
    EXPECT_EQ(second_launch(fresh_dir("two")), 10 + static_cast<int>(DesktopStart::Primary));
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(shown, 1);
    window->on_show = nullptr;
}

TEST(SingleInstance, FolderKeyIgnoresCaseAndSpelling) {
    fs::path dir = fresh_dir("Key");
    std::wstring upper = dir.native();
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    const std::wstring key = win::folder_key(dir);
    EXPECT_EQ(key.size(), 16u);
    const std::vector<fs::path> same = {upper, dir / L"sub" / L"..", dir.native() + L"\\",
                                        dir.native() + L"\\\\"};
    for (const auto& p : same) EXPECT_EQ(win::folder_key(p), key) << win::path_utf8(p);
    EXPECT_NE(win::folder_key(dir.parent_path() / L"other"), key);
}

TEST(ShellWindow, HandsTrayAndShellMessagesToItsHandlers) {
    if (win::env("DISPLAY").empty()) {
        GTEST_SKIP() << "the desktop's window needs a display under wine (run under Xvfb)";
    }
    win::ShellWindow window(win::folder_key(fresh_dir("messages")));
    ASSERT_TRUE(window);
    std::vector<std::tuple<UINT, LONG, LONG>> tray;
    int taskbar = 0, quit = 0;
    window.on_tray = [&](UINT event, POINT at) { tray.emplace_back(event, at.x, at.y); };
    window.on_taskbar_created = [&] { ++taskbar; };
    window.on_quit = [&] { ++quit; };
    HWND h = window.hwnd();
    // Version 4: the anchor in wParam (a screen left of the main one has negative x).
    PostMessageW(h, win::ShellWindow::kTrayMessage, MAKEWPARAM(-120, 700),
                 MAKELPARAM(WM_CONTEXTMENU, 1));
    PostMessageW(h, win::ShellWindow::kTrayMessage, MAKEWPARAM(5, 6),
                 MAKELPARAM(WM_LBUTTONDBLCLK, 1));
    PostMessageW(h, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    PostMessageW(h, WM_CLOSE, 0, 0);
    ASSERT_TRUE(pump_until([&] { return quit > 0; }, std::chrono::seconds(5)));
    std::vector<std::tuple<UINT, LONG, LONG>> want = {{WM_CONTEXTMENU, -120, 700},
                                                      {WM_LBUTTONDBLCLK, 5, 6}};
    EXPECT_EQ(tray, want);
    EXPECT_EQ(taskbar, 1);
    EXPECT_TRUE(IsWindow(h)) << "closing is the handler's to decide";
}

TEST(TrayText, CutsToTheShellsLimitsWithoutSplittingAPair) {
    const std::wstring pair = L"\U0001F4FA";  // two UTF-16 units
    struct Case {
        std::wstring in;
        std::size_t max;
        std::wstring out;
    };
    const std::vector<Case> cases = {
        {L"Veltrin grabbed", 63, L"Veltrin grabbed"},
        {std::wstring(63, L'a'), 63, std::wstring(63, L'a')},
        {std::wstring(64, L'a'), 63, std::wstring(62, L'a') + L"\u2026"},
        // The pair would straddle the cut: it goes whole.
        {std::wstring(61, L'a') + pair + L"bc", 63, std::wstring(61, L'a') + L"\u2026"},
        {std::wstring(60, L'a') + pair + L"bc", 63, std::wstring(60, L'a') + pair + L"\u2026"},
        {std::wstring(250, L'x') + L"    " + std::wstring(10, L'y'), 255,
         std::wstring(250, L'x') + L"\u2026"},
        {L"abc", 0, L""},
    };
    for (const auto& c : cases) {
        std::wstring got = win::cut_utf16(c.in, c.max);
        EXPECT_EQ(got, c.out) << c.in.size() << " units cut to " << c.max;
        EXPECT_LE(got.size(), c.max);
        EXPECT_TRUE(got.empty() || got.back() < 0xD800 || got.back() > 0xDBFF);
    }
}

TEST(TrayMenu, OpenTheModulesEntriesThenQuitWithLabelsShownAsTheyAre) {
    auto items = win::tray_menu({"Check for episodes now", "Tom & Jerry"});
    std::vector<std::pair<UINT, std::wstring>> got;
    for (const auto& i : items) got.emplace_back(i.id, i.text);
    std::vector<std::pair<UINT, std::wstring>> want = {
        {win::kMenuOpen, L"Open Veltrin"},
        {win::kMenuFirstEntry, L"Check for episodes now"},
        {win::kMenuFirstEntry + 1, L"Tom && Jerry"},
        {0, L""},
        {win::kMenuQuit, L"Quit Veltrin"},
    };
    EXPECT_EQ(got, want);
}

TEST(EdgeAppHost, CommandLineReadsBackAsTheExeAndOneAppArgument) {
    const fs::path exe = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
    for (std::string url : {"http://127.0.0.1:49152/#token=0123abcd",
                            "http://127.0.0.1:1/a b\\\"c\\\\",  // spaces, quotes, backslashes
                            "http://127.0.0.1:1/\xc3\xa9\\"}) {
        auto args = split(win::edge_command_line(exe, url));
        ASSERT_EQ(args.size(), 2u) << url;
        EXPECT_EQ(args[0], exe.native());
        EXPECT_EQ(args[1], L"--app=" + win::widen(url));
    }
    for (std::wstring arg : {L"", L"plain", L"two words", L"a\\\\b", L"end\\", L"q\"uote",
                             L"\\\"", L"trail space\\\\", L"\t"}) {
        auto args = split(L"x.exe " + win::quote_arg(arg));
        ASSERT_EQ(args.size(), 2u) << win::narrow(arg);
        EXPECT_EQ(args[1], arg);
    }
}

TEST(TrayIcon, IsAddedAndCarriesBalloonsOnlyWhileThere) {
    EXPECT_FALSE(win::notify_tray(L"Veltrin", L"no icon yet"));
    if (win::env("DISPLAY").empty()) {
        GTEST_SKIP() << "the notification area needs a display under wine (run under Xvfb)";
    }
    HICON icon = win::app_icon();
    ASSERT_NE(icon, nullptr);
    // Under wine without a window manager, taking the last icon away waits 2 s for one (to hide
    // the tray's own window): another icon stays for the life of this program.
    static auto* keeper = new win::ShellWindow(L"keeper");
    static auto* kept = new win::TrayIcon(keeper->hwnd(), WM_APP, icon, L"kept");
    ASSERT_TRUE(kept->add());
    win::ShellWindow window(win::folder_key(fresh_dir("tray")));
    ASSERT_TRUE(window);
    {
        win::TrayIcon tray(window.hwnd(), win::ShellWindow::kTrayMessage, icon, L"Veltrin");
        ASSERT_TRUE(tray.add());
        EXPECT_TRUE(tray.added());
        EXPECT_TRUE(win::notify_tray(std::wstring(100, L't'), std::wstring(400, L'b')));
        // Again, as after the taskbar restarted.
        ASSERT_TRUE(tray.add());
        EXPECT_TRUE(win::notify_tray(L"Veltrin", L"still there"));
    }
    EXPECT_FALSE(win::notify_tray(L"Veltrin", L"gone"));
}

TEST(DesktopApp, ServesItsPageForwardsASecondLaunchAndQuits) {
    if (win::env("DISPLAY").empty()) {
        GTEST_SKIP() << "the desktop's window needs a display under wine (run under Xvfb)";
    }
    fs::path dir = fresh_dir("app"), log = dir / L"first.log";
    Launch first = start_app(dir, log);
    ASSERT_TRUE(first.process) << "could not start veltrin.exe next to this test";
    auto pages = [&] { return pages_in(log); };
    ASSERT_TRUE(pump_until([&] { return !pages().empty() || first.wait(0) != 259; },
                           std::chrono::seconds(30)));
    ASSERT_EQ(pages().size(), 1u) << "exit " << first.wait(0);
    std::string url = pages()[0];
    auto at = url.find("#token=");
    ASSERT_NE(at, std::string::npos) << url;
    std::string token = url.substr(at + 7);
    EXPECT_EQ(token.size(), 64u);
    int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));

    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = c.Post("/api/invoke/get_activity", {{"Authorization", "Bearer " + token}}, "{}",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[]");
    EXPECT_FALSE(fs::exists(dir / L"serve-token")) << "the desktop's token is kept nowhere";

    // A second launch hands over to the first, which shows its page again.
    Launch second = start_app(dir, dir / L"second.log");
    ASSERT_TRUE(second.process);
    EXPECT_EQ(second.wait(20'000), 0u);
    EXPECT_TRUE(pump_until([&] { return pages().size() == 2; }, std::chrono::seconds(10)));

    // "Quit Veltrin" ends it (the window's close is the same path).
    std::wstring cls = L"Veltrin-" + win::folder_key(dir);
    HWND window = FindWindowW(cls.c_str(), cls.c_str());
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait(15'000), 0u);
    if (first.wait(0) == 259) TerminateProcess(first.process.get(), 1);
}
