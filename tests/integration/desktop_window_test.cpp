// The desktop window for real: the program under Xvfb (a 1280×800 screen) with a test page that
// calls the core through the WebKit bridge, links that must leave the web view, closing the
// window with and without a tray host, and a second launch.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "integration/bus_support.h"
#include "integration/shell_support.h"

using namespace veltrin::test;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<unsigned long> find_windows(const std::string& display, bool only_visible) {
    std::vector<std::string> argv = {"/usr/bin/xdotool", "search"};
    if (only_visible) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), {"--name", "^Veltrin$"});
    auto r = run_process(argv, {{"DISPLAY", display}}, 10);
    std::vector<unsigned long> ids;
    std::istringstream in(r.out);
    for (unsigned long id; in >> id;) ids.push_back(id);
    return ids;
}

std::string geometry(const std::string& display, unsigned long id) {
    auto r = run_process({"/usr/bin/xdotool", "getwindowgeometry", std::to_string(id)},
                         {{"DISPLAY", display}}, 10);
    auto at = r.out.find("Geometry: ");
    return at == std::string::npos ? "" : r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
}

std::pair<int, int> size_of(const std::string& geometry) {
    int w = 0, h = 0;
    std::sscanf(geometry.c_str(), "%dx%d", &w, &h);
    return {w, h};
}

// The main window: the toplevel named "Veltrin" of a window's size (GTK's hidden leader window
// bears the name too).
std::optional<unsigned long> main_window(const std::string& display) {
    for (auto id : find_windows(display, false))
        if (size_of(geometry(display, id)).first >= 400) return id;
    return std::nullopt;
}

int count_lines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class DesktopWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(VELTRIN_TEST_ASAN)
        // In the sanitizer build, JavaScriptCore (not instrumented) runs our binary's inline
        // std::shared_ptr code and UBSan's vptr check aborts on its objects: a false positive
        // that cannot be suppressed with -fno-sanitize-recover. The normal build runs these.
        GTEST_SKIP() << "the web engine cannot run under this build's sanitizers";
#endif
        if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
        xvfb_.emplace(dir_.path(), "1280x800x24");
        if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        display_ = xvfb_->display();
        // The program must find a display that answers; a server that does not is a fault of the
        // test machine, said as such rather than as the program's.
        ASSERT_TRUE(wait_until(
            [&] {
                return run_process({"/usr/bin/xdotool", "getdisplaygeometry"},
                                   {{"DISPLAY", display_}}, 10)
                           .exit_code == 0;
            },
            10s))
            << "Xvfb on " << display_
            << " does not answer: " << read_text(dir_.path() / "xvfb.err");
    }

    // A session bus of the test's own for the program (none: the program finds no bus).
    void use_private_bus() {
        bus_.emplace(dir_.path());
        ASSERT_FALSE(bus_->address().empty()) << read_text(dir_.path() / "bus.err");
    }

    // A window manager on the display, which minimises and restores windows as desktops do.
    void use_window_manager() {
        if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
        if (access("/usr/bin/xprop", X_OK) != 0) GTEST_SKIP() << "xprop is not installed";
        // It is up once it has claimed the screen (_NET_SUPPORTING_WM_CHECK on the root). On a
        // loaded machine its first connection is now and then refused: it is started again.
        auto claimed = [&] {
            auto r = run_process({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                                 {{"DISPLAY", display_}}, 10);
            return r.out.find("window id") != std::string::npos;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            wm_.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                        std::map<std::string, std::string>{{"DISPLAY", display_}},
                        dir_.path() / "wm.out", dir_.path() / "wm.err");
            if (wait_until([&] { return claimed() || !wm_->running(); }, 30s) && claimed()) return;
        }
        FAIL() << "openbox did not come up: " << read_text(dir_.path() / "wm.out")
               << read_text(dir_.path() / "wm.err");
    }

    std::map<std::string, std::string> app_env() const {
        return {
            {"DISPLAY", display_},
            {"GDK_BACKEND", "x11"},
            {"WAYLAND_DISPLAY", ""},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_->address() : "unix:path=/nonexistent"},
            {"VELTRIN_DATA_DIR", (dir_.path() / "data").string()},
            {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_DATA_HOME", (dir_.path() / "share").string()},
            {"VELTRIN_DEVTOOLS", "1"},  // the page's console goes to app.out
        };
    }

    // Starts the program on the display with the given config.json (none when empty).
    void start(const std::string& config_json, const std::string& test_page = "") {
        fs::create_directories(dir_.path() / "data");
        if (!config_json.empty()) write_text(dir_.path() / "data" / "config.json", config_json);
        auto env = app_env();
        if (!test_page.empty()) {
            write_text(dir_.path() / "page.html", test_page);
            env["VELTRIN_TEST_PAGE"] = (dir_.path() / "page.html").string();
        }
        app_.emplace(std::vector<std::string>{VELTRIN_BINARY}, env, dir_.path() / "app.out",
                     dir_.path() / "app.err");
    }

    // The program's standard error, and the display server's when it said anything.
    std::string app_err() const {
        std::string err = read_text(dir_.path() / "app.err");
        std::string xvfb = read_text(dir_.path() / "xvfb.err");
        if (!xvfb.empty()) err += "\n--- Xvfb " + display_ + " ---\n" + xvfb;
        return err;
    }

    bool visible(unsigned long win) const {
        auto ids = find_windows(display_, true);
        return std::find(ids.begin(), ids.end(), win) != ids.end();
    }

    TempDir dir_;
    std::optional<Xvfb> xvfb_;
    std::string display_;
    std::optional<PrivateBus> bus_;
    std::optional<Child> wm_;
    std::optional<Child> app_;
};

// The page's side of the bridge, as the front end does it, and a script that reports what it saw.
const char* kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title>
<style>html,body{margin:0;height:100%} a{display:block;width:100%;height:100%;background:#123}</style>
</head><body><a id="out" target="_blank" href="OUTSIDE/clicked">outside</a>
<script>
const pending = new Map();
let next = 1;
window.__veltrin = {
  resolve(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    ok ? p.resolve(value) : p.reject(value);
  },
  event(name, payload) { if (window.onVeltrinEvent) window.onVeltrinEvent(name, payload); },
};
function call(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, {resolve, reject});
    window.webkit.messageHandlers.veltrin.postMessage(JSON.stringify({id, cmd, args}));
  });
}
const settle = (p) => p.then((v) => ({ok: true, v}), (e) => ({ok: false, e}));
(async () => {
  const out = {};
  out.info = await settle(call('app_info', {}));
  out.unknown = await settle(call('no_such_command', {}));
  out.badArgs = await settle(call('set_autostart', {enabled: 'yes'}));
  // Events of any name reach the page, a name no part of the program uses included.
  const events = {};
  let wake = () => {};
  window.onVeltrinEvent = (name, payload) => { events[name] = payload; wake(); };
  const eventNamed = async (name) => {
    while (!(name in events)) await new Promise((r) => { wake = r; });
    return events[name];
  };
  const emitted = [
    ['agent-step', {runId: 7, kind: 'tool', payload: {q: 'x "y" <\/script> \u2028'}}],
    ['shelf "moved"/v2', {order: [3, 1, 2]}],
  ];
  out.emit = [];
  for (const [name, payload] of emitted) out.emit.push(await settle(call('test_emit', {name, payload})));
  out.events = {};
  for (const [name] of emitted) out.events[name] = await eventNamed(name);
  // Navigations away from the app's own page never load in the web view.
  const frame = document.createElement('iframe');
  frame.src = 'OUTSIDE/frame';
  document.body.appendChild(frame);
  location.href = 'OUTSIDE/navigate';
  await new Promise((r) => setTimeout(r, 1500));
  out.href = location.href;
  await call('test_report', {text: JSON.stringify(out)});
})();
</script></body></html>)HTML";

TEST_F(DesktopWindowTest, PageCallsTheCoreAndLinksLeaveTheWebView) {
    // A local site the page tries to load: it must never be asked for anything.
    httplib::Server site;
    std::atomic<int> site_requests{0};
    site.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++site_requests;
        res.set_content("loaded", "text/plain");
    });
    int port = site.bind_to_any_port("127.0.0.1");
    std::jthread site_thread([&] { site.listen_after_bind(); });
    struct StopSite {
        httplib::Server& s;
        ~StopSite() { s.stop(); }
    } stop_site{site};
    std::string outside = "http://127.0.0.1:" + std::to_string(port);

    // The system browser: a handler for http links that writes down what it was given.
    fs::path opened = dir_.path() / "opened.txt";
    fs::path browser = dir_.path() / "browser.sh";
    write_text(browser, "#!/bin/sh\necho \"$1\" >> " + opened.string() + "\n");
    chmod(browser.c_str(), 0755);
    write_text(dir_.path() / "share" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(dir_.path() / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
               "x-scheme-handler/https=test-browser.desktop\n");

    std::string page = kBridgePage;
    for (auto at = page.find("OUTSIDE"); at != std::string::npos; at = page.find("OUTSIDE"))
        page.replace(at, 7, outside);
    start("", page);

    std::string report;
    ASSERT_TRUE(wait_until(
        [&] {
            auto err = app_err();
            auto at = err.find("[veltrin] test-report: ");
            if (at == std::string::npos) return false;
            report = err.substr(at + 23, err.find('\n', at) - at - 23);
            return true;
        },
        60s))
        << app_err() << read_text(dir_.path() / "app.out");
    auto out = json::parse(report);
    EXPECT_EQ(out["info"]["ok"], true);
    EXPECT_EQ(out["info"]["v"]["mode"], "desktop");
    EXPECT_EQ(out["info"]["v"]["version"], "0.2.0");
    // A failed call is answered with the error's text, kind and service.
    EXPECT_EQ(out["unknown"], json::parse(R"({"ok": false, "e": {"error":
        "unknown command `no_such_command`", "kind": "other", "service": null}})"));
    EXPECT_EQ(out["badArgs"]["ok"], false);
    EXPECT_TRUE(out["badArgs"]["e"]["error"].get<std::string>().starts_with(
        "invalid args `enabled` for command `set_autostart`"));
    EXPECT_EQ(out["emit"], json::parse(R"([{"ok":true,"v":null},{"ok":true,"v":null}])"));
    EXPECT_EQ(out["events"]["agent-step"]["runId"], 7);
    EXPECT_EQ(out["events"]["agent-step"]["payload"]["q"], "x \"y\" </script> \u2028");
    EXPECT_EQ(out["events"]["shelf \"moved\"/v2"], json::parse(R"({"order":[3,1,2]})"));
    EXPECT_EQ(out["href"], "veltrin://app/");

    // The window as the user sees it: on a 1280×800 screen it fits with room for a title bar.
    std::optional<unsigned long> win;
    ASSERT_TRUE(wait_until([&] { return (win = main_window(display_)).has_value(); }, 10s));
    auto [width, height] = size_of(geometry(display_, *win));
    EXPECT_LE(width, 1280);
    EXPECT_LE(height + 40, 800);
    EXPECT_GE(width, 880);
    EXPECT_GE(height, 560);

    // A click on a link that opens a new window hands it to the system browser.
    run_process({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(*win), "400", "300",
                 "click", "1"},
                {{"DISPLAY", display_}}, 10);
    EXPECT_TRUE(wait_until(
        [&] { return read_text(opened).find(outside + "/clicked") != std::string::npos; }, 15s))
        << read_text(opened) << app_err();
    EXPECT_EQ(site_requests.load(), 0);
    EXPECT_TRUE(app_->running());
}

// Close with close-to-tray off ends the program; with it on, the window hides to the tray where a
// tray host (a StatusNotifierWatcher) is on the bus, and is minimised where none is, saying so
// once.
TEST_F(DesktopWindowTest, ClosingTheWindowHidesMinimisesOrQuits) {
    ASSERT_NO_FATAL_FAILURE(use_window_manager());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(use_private_bus());
    struct Case {
        const char* name;
        const char* config;
        bool tray_host;
        const char* expect;  // "ended", "hidden" or "minimised"
    };
    for (const Case& tc : {
             Case{"close-to-tray off", R"({"closeToTray": false})", true, "ended"},
             Case{"tray host present", R"({"closeToTray": true})", true, "hidden"},
             Case{"no tray host", R"({"closeToTray": true})", false, "minimised"},
         }) {
        SCOPED_TRACE(tc.name);
        std::optional<BusName> watcher;
        if (tc.tray_host) {
            watcher.emplace(bus_->address(), "org.kde.StatusNotifierWatcher");
            ASSERT_TRUE(watcher->owned());
        }
        start(tc.config);
        std::optional<unsigned long> win;
        ASSERT_TRUE(wait_until([&] { return (win = main_window(display_)).has_value(); }, 30s))
            << app_err();
        ASSERT_TRUE(
            wait_until([&] { return visible(*win) && wm_state(display_, *win) == "Normal"; }, 10s));
        if (tc.tray_host) {
            ASSERT_TRUE(wait_until(
                [&] { return app_err().find("a tray host is present") != std::string::npos; }, 10s))
                << app_err();
        }
        ASSERT_TRUE(request_window_close(display_, *win));
        std::string expect = tc.expect;
        if (expect == "ended") {
            auto code = app_->wait_exit(15s);
            ASSERT_TRUE(code.has_value()) << app_err();
            EXPECT_EQ(*code, 0);
        } else if (expect == "hidden") {
            EXPECT_TRUE(wait_until([&] { return !visible(*win); }, 10s));
            EXPECT_NE(wm_state(display_, *win), "Iconic");
            EXPECT_FALSE(app_->wait_exit(2s).has_value()) << app_err();
            EXPECT_EQ(app_err().find("closing minimised the window"), std::string::npos);
        } else {
            EXPECT_TRUE(wait_until([&] { return wm_state(display_, *win) == "Iconic"; }, 10s))
                << wm_state(display_, *win) << "\n"
                << app_err();
            EXPECT_FALSE(app_->wait_exit(2s).has_value()) << app_err();
            // Restored from the dock and closed again: minimised again, told only the once.
            run_process({"/usr/bin/xdotool", "windowactivate", std::to_string(*win)},
                        {{"DISPLAY", display_}}, 10);
            ASSERT_TRUE(wait_until([&] { return wm_state(display_, *win) == "Normal"; }, 10s));
            ASSERT_TRUE(request_window_close(display_, *win));
            EXPECT_TRUE(wait_until([&] { return wm_state(display_, *win) == "Iconic"; }, 10s));
            EXPECT_TRUE(app_->running());
            EXPECT_EQ(
                count_lines(app_err(),
                            "closing minimised the window (no tray on this desktop); said once"),
                1)
                << app_err();
        }
        app_.reset();
        fs::remove_all(dir_.path() / "data");
    }
}

// One instance per data folder: a second launch shows the running window and ends.
TEST_F(DesktopWindowTest, SecondLaunchRaisesTheFirstWindowAndExits) {
    ASSERT_NO_FATAL_FAILURE(use_private_bus());
    BusName watcher(bus_->address(), "org.kde.StatusNotifierWatcher");
    ASSERT_TRUE(watcher.owned());
    start(R"({"closeToTray": true})");
    std::optional<unsigned long> win;
    ASSERT_TRUE(wait_until([&] { return (win = main_window(display_)).has_value(); }, 30s))
        << app_err();
    ASSERT_TRUE(wait_until([&] { return visible(*win); }, 10s));
    ASSERT_TRUE(wait_until(
        [&] { return app_err().find("a tray host is present") != std::string::npos; }, 10s));
    ASSERT_TRUE(request_window_close(display_, *win));
    ASSERT_TRUE(wait_until([&] { return !visible(*win); }, 10s));

    Child second(std::vector<std::string>{VELTRIN_BINARY}, app_env(), dir_.path() / "second.out",
                 dir_.path() / "second.err");
    auto code = second.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << read_text(dir_.path() / "second.err");
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(wait_until([&] { return visible(*win); }, 10s)) << app_err();
    EXPECT_TRUE(app_->running());
    EXPECT_EQ(find_windows(display_, true).size(), 1u);
}

TEST_F(DesktopWindowTest, SigtermEndsTheProgramCleanly) {
    start("");
    ASSERT_TRUE(wait_until([&] { return main_window(display_).has_value(); }, 30s)) << app_err();
    app_->signal(SIGTERM);
    auto code = app_->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << app_err();
    EXPECT_EQ(*code, 0);
}

}  // namespace
