// The desktop window: GTK 3 with a WebKit web view showing the embedded front end from the
// veltrin:// scheme, the page-to-core bridge, the tray, close-to-tray, one instance per data
// folder and the setup hook.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/base/files.h"
#include "core/kernel/app.h"
#include "core/kernel/commands.h"
#include "platform/assets.h"
#include "platform/linux/desktop.h"
#include "platform/linux/icons.h"
#include "platform/shell.h"

#ifdef VELTRIN_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace veltrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppId = "com.marvek.veltrin";
constexpr const char* kScheme = "veltrin";
constexpr const char* kPageOrigin = "veltrin://app/";
// The name a tray host (KDE, GNOME's AppIndicator extension, XFCE's panel…) owns on the session
// bus; where nobody owns it, an indicator shows nowhere.
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";

struct Desktop {
    AppState* app = nullptr;
    CommandTable commands;
    std::vector<TrayEntry> tray;
    const std::vector<Module>* modules = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool tray_host = false;       // a StatusNotifierWatcher is on the session bus
    bool told_minimised = false;  // the "closing minimises" notice was given
    std::string test_page;        // VELTRIN_TEST_PAGE: served instead of index.html
#ifdef VELTRIN_HAVE_APPINDICATOR
    AppIndicator* indicator = nullptr;
#endif
};

// Set by run_desktop while it runs; touched on the main thread only.
Desktop* g_desktop = nullptr;

// The registered application of this data folder (claim_desktop_instance).
GtkApplication* g_instance = nullptr;

// The application id: the plain one for the usual data folder (it names the desktop entry), one
// with the folder's hash for any other, so that two folders run side by side.
std::string instance_id(const fs::path& data_dir) {
    std::error_code ec;
    auto canonical = [&](const fs::path& p) {
        auto c = fs::weakly_canonical(p, ec);
        return ec ? p.lexically_normal() : c;
    };
    fs::path dir = canonical(data_dir);
    if (dir == canonical(default_data_dir())) return kAppId;
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : dir.string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return fmt::format("{}.d{:016x}", kAppId, h);
}

// Runs f on the GTK main thread (from any thread).
void run_on_main(std::function<void()> f) {
    auto* boxed = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_page_script(const std::string& js) {
    if (!g_desktop || !g_desktop->view) return;
    webkit_web_view_evaluate_javascript(g_desktop->view, js.c_str(), static_cast<gssize>(js.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool is_our_page(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(kPageOrigin);
}

class PageEvents : public EventSink {
  public:
    void emit(const std::string& name, const std::string& payload_json) override {
        // Only well-formed JSON ever reaches the page as code.
        auto payload = parse_json<Json>(payload_json);
        if (!payload) return;
        std::string js =
            fmt::format("window.__veltrin&&window.__veltrin.event({},{})", compact(OJson(name)),
                        payload->dump(-1, ' ', false, Json::error_handler_t::replace));
        run_on_main([js = std::move(js)] { run_page_script(js); });
    }
};

}  // namespace

std::shared_ptr<EventSink> page_events() {
    return std::make_shared<PageEvents>();
}

namespace {

// A failed call is answered with the error as an object: {"error", "kind", "service"}.
void answer_call(const Json& id, const Result<std::string>& r) {
    std::string error;  // the answer itself (often megabytes) is not copied
    const std::string& value = r ? *r : (error = error_json(r.error()));
    std::string js = fmt::format("window.__veltrin&&window.__veltrin.resolve({},{},{})", id.dump(),
                                 r ? "true" : "false", value);
    run_on_main([js = std::move(js)] { run_page_script(js); });
}

// {id, cmd, args} from the page: runs the command on the task pool and answers on the main thread.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    if (!g_desktop || !is_our_page(g_desktop->view)) {
        diag("refused a call from a page that is not the app's own");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        diag("refused a page call that is not a JSON text");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    auto parsed = parse_json<Json>(text ? text : "");
    g_free(text);
    Json msg = parsed ? std::move(*parsed) : Json();
    if (!parsed || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number()) {
        diag("refused a page call without a numeric id");
        return;
    }
    Json id = msg["id"];
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
        answer_call(id, fail(AppError::other("a call must name its command")));
        return;
    }
    std::string args = "{}";
    if (msg.contains("args") && !msg["args"].is_null()) args = msg["args"].dump();
    g_desktop->commands.invoke_async(*g_desktop->app, msg["cmd"].get<std::string>(),
                                     std::move(args),
                                     [id](Result<std::string> r) { answer_call(id, r); });
}

// veltrin://app/<path>: the embedded front end. Unknown paths without an extension get
// index.html (the page's own routes); anything else is not found.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    std::string host;
    if (const gchar* uri = webkit_uri_scheme_request_get_uri(request)) {
        std::string_view u(uri);
        constexpr std::string_view prefix = "veltrin://";
        if (u.starts_with(prefix))
            host = std::string(u.substr(prefix.size(), u.find('/', prefix.size()) - prefix.size()));
    }
    std::string path = webkit_uri_scheme_request_get_path(request)
                           ? webkit_uri_scheme_request_get_path(request)
                           : "/";
    if (path.empty()) path = "/";
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string mime;
    if (host == "app") {
        auto asset = assets::find(path);
        bool no_extension = path.find('.', path.rfind('/')) == std::string::npos;
        if (!asset && no_extension) asset = assets::find("/index.html");
        if (asset) {
            mime = assets::mime_type(asset->path);
            data = asset->data;
            size = asset->size;
            if (std::string_view(asset->path) == "/index.html" && g_desktop &&
                !g_desktop->test_page.empty()) {
                data = reinterpret_cast<const unsigned char*>(g_desktop->test_page.data());
                size = g_desktop->test_page.size();
            }
        }
    }
    if (!data) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string content_type = mime;
    if (auto semi = content_type.find(';'); semi != std::string::npos) content_type.resize(semi);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void open_outside(const std::string& uri) {
    std::string_view u(uri);
    if (!u.starts_with("http://") && !u.starts_with("https://")) return;
    if (!g_desktop || !g_desktop->app->services.links) return;
    auto links = g_desktop->app->services.links;
    g_desktop->app->pool.post([links, uri] {
        if (auto s = links->open_url(uri); !s) diag(s.error().message());
    });
}

// Only our scheme loads in the web view. Links that leave it (a click, target=_blank,
// window.open) go to the system browser; other navigations are dropped.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageOrigin))
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_is_user_gesture(action))
        open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void show_main_window() {
    if (!g_desktop || !g_desktop->window) return;
    GtkWindow* w = GTK_WINDOW(g_desktop->window);
    gtk_widget_show(g_desktop->window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
}

// Close with close-to-tray on (or the settings being written at this instant): hide to the tray
// when a tray host shows the icon; without one a hidden window could not be reached again, so it
// is minimised instead (the dock still has it) and the user is told once.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    auto cfg = g_desktop->app->try_config();
    if (cfg && !cfg->closeToTray) return FALSE;
    if (g_desktop->tray_host) {
        gtk_widget_hide(window);
        return TRUE;
    }
    gtk_window_iconify(GTK_WINDOW(window));
    if (!g_desktop->told_minimised) {
        g_desktop->told_minimised = true;
        diag("closing minimised the window (no tray on this desktop); said once");
        if (auto n = g_desktop->app->services.notifier)
            n->notify("Veltrin keeps running",
                      "There is no tray on this desktop, so closing minimised the window (the "
                      "scheduler keeps running). Ctrl+Q quits.");
    }
    return TRUE;
}

void quit_now() {
    gtk_main_quit();
}

// Ctrl+Q quits from the window, the way out when no tray menu is shown.
gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
    auto mods = ev->state & gtk_accelerator_get_default_mod_mask();
    if (mods == GDK_CONTROL_MASK && (ev->keyval == GDK_KEY_q || ev->keyval == GDK_KEY_Q)) {
        quit_now();
        return TRUE;
    }
    return FALSE;
}

void set_tray_host(bool present) {
    if (!g_desktop || g_desktop->tray_host == present) return;
    g_desktop->tray_host = present;
    diag(present ? "a tray host is present: closing the window hides it to the tray"
                 : "no tray host on this desktop: closing the window minimises it");
}

// Follows the tray host as it comes and goes (a panel restarted, an extension switched on). A
// build without the indicator shows no icon, whatever the desktop has.
void watch_tray_host() {
    diag("no tray host on this desktop: closing the window minimises it");
#ifdef VELTRIN_HAVE_APPINDICATOR
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, kTrayWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer) { set_tray_host(true); },
        [](GDBusConnection*, const gchar*, gpointer) { set_tray_host(false); }, nullptr, nullptr);
#endif
}

// Default and smallest size within the monitor's work area (panels and docks left out), with
// room for the title bar: the window fits a 1280×800 screen.
void fit_window(GtkWindow* w) {
    GdkRectangle area{0, 0, 1280, 800};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    int width = std::max(480, std::min(1280, area.width - 16));
    int height = std::max(360, std::min(800, area.height - 48));
    gtk_window_set_default_size(w, width, height);
    GdkGeometry min{};
    min.min_width = std::min(880, width);
    min.min_height = std::min(560, height);
    gtk_window_set_geometry_hints(w, nullptr, &min, GDK_HINT_MIN_SIZE);
}

// A module's tray entry runs on the pool; what it answers is shown as a notification.
void run_tray_entry(const TrayEntry& entry) {
    AppState& app = *g_desktop->app;
    app.pool.post([&app, entry] {
        auto r = entry.run(app);
        if (!r)
            diag(fmt::format("{} failed: {}", entry.label, r.error().message()));
        else if (!r->empty())
            app.notify("Veltrin", *r);
    });
}

#ifdef VELTRIN_HAVE_APPINDICATOR
void build_tray() {
    GtkWidget* menu = gtk_menu_new();
    auto add = [&](const char* label, void (*action)()) {
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                             reinterpret_cast<void (*)()>(fn)();
                         }),
                         reinterpret_cast<gpointer>(action));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        return item;
    };
    GtkWidget* open = add("Open Veltrin", show_main_window);
    for (const auto& entry : g_desktop->tray) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer e) {
                             run_tray_entry(*static_cast<const TrayEntry*>(e));
                         }),
                         const_cast<TrayEntry*>(&entry));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    add("Quit Veltrin", quit_now);
    gtk_widget_show_all(menu);

    // The indicator takes an icon file's absolute path in place of a theme icon name.
    const std::string& icon = icon_file();
    AppIndicator* ind =
        app_indicator_new(kAppId, icon.empty() ? "application-x-executable" : icon.c_str(),
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(ind, "Veltrin");
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // Indicators have no double click: the middle click (secondary activation) shows the window.
    app_indicator_set_secondary_activate_target(ind, open);
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    g_desktop->indicator = ind;
}
#else
void build_tray() {
    diag(
        "this build has no tray icon; closing the window keeps the app running only when the tray "
        "exists");
}
#endif

// The embedded icon set as pixbufs, largest last; empty when none decodes.
GList* load_icon_list() {
    GList* list = nullptr;
    for (const auto& png : icons::all()) {
        GInputStream* in =
            g_memory_input_stream_new_from_data(png.data, static_cast<gssize>(png.length), nullptr);
        GError* err = nullptr;
        GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, &err);
        g_clear_error(&err);
        g_object_unref(in);
        if (pb) list = g_list_append(list, pb);
    }
    return list;
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

const std::string& icon_file() {
    static const std::string path = [] {
        const char* cache = g_get_user_cache_dir();
        if (!cache) return std::string();
        fs::path dir = fs::path(cache) / "veltrin" / "icons";
        std::error_code ec;
        fs::create_directories(dir, ec);
        for (const auto& png : icons::all()) {
            if (png.size != 64) continue;
            fs::path file = dir / (std::string(kAppId) + ".png");
            auto ok = write_file_atomic(
                file, std::string_view(reinterpret_cast<const char*>(png.data), png.length));
            return ok ? file.string() : std::string();
        }
        return std::string();
    }();
    return path;
}

namespace {

// The program's name for GLib, set once (GLib warns when it is set twice).
void name_program() {
    static const bool named = [] {
        g_set_prgname(kAppId);
        g_set_application_name("Veltrin");
        return true;
    }();
    (void)named;
}

// Without a GPU render node the web view cannot share DMA-BUF buffers with the window; WebKit
// would find that out only after trying, which costs a quarter of a second at every start. The
// user's own choice (the variable already set) stands.
void choose_renderer() {
    std::error_code ec;
    bool render_node = false;
    for (const auto& e : fs::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().starts_with("renderD")) render_node = true;
    if (!render_node) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
}

// The page's own background (#080b11), painted by the window and the view before the page is
// loaded, so that the window never shows a light frame.
constexpr GdkRGBA kPageBackground{8 / 255.0, 11 / 255.0, 17 / 255.0, 1.0};

}  // namespace

DesktopStart claim_desktop_instance(const fs::path& data_dir) {
    name_program();
    choose_renderer();  // before any other thread runs: it sets the environment
    // A display server that is still starting (or busy) can refuse a first connection: a few
    // more tries over about a second before giving up.
    bool opened = gtk_init_check(nullptr, nullptr);
    for (int attempt = 0; !opened && attempt < 4 && std::getenv("DISPLAY"); ++attempt) {
        g_usleep(250'000);
        opened = gtk_init_check(nullptr, nullptr);
    }
    if (!opened) {
        diag("cannot open a window (no display); `veltrin serve` runs the app for a browser");
        return DesktopStart::NoDisplay;
    }
    std::string id = instance_id(data_dir);
    GtkApplication* instance = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* err = nullptr;
    // Without a session bus this registers a lone instance, as GTK applications do.
    if (!g_application_register(G_APPLICATION(instance), nullptr, &err)) {
        diag(fmt::format("cannot register the application: {}", err ? err->message : "?"));
        g_clear_error(&err);
        g_object_unref(instance);
        return DesktopStart::Primary;
    }
    if (g_application_get_is_remote(G_APPLICATION(instance))) {
        g_application_activate(G_APPLICATION(instance));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(instance)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        diag("Veltrin already runs on this data folder: its window was brought to the front");
        g_object_unref(instance);
        return DesktopStart::Forwarded;
    }
    g_instance = instance;  // held for the life of the process
    return DesktopStart::Primary;
}

int run_desktop(AppState& app, const CommandTable& commands, const std::vector<Module>& modules) {
    name_program();
    if (!gtk_init_check(nullptr, nullptr)) {
        diag("cannot open a window (no display); `veltrin serve` runs the app for a browser");
        return 1;
    }

    // Lives on this frame: the normal end never returns (see below), and an early return leaves
    // no global pointing at it nor a static to be destroyed after the application state.
    Desktop desktop;
    struct Forget {
        ~Forget() { g_desktop = nullptr; }
    } forget;
    desktop.app = &app;
    desktop.commands = commands;
    desktop.tray = tray_entries(modules);
    desktop.modules = &modules;
    if (const char* page = std::getenv("VELTRIN_TEST_PAGE"); page && *page) {
        desktop.test_page = read_whole(page);
        add_test_commands(desktop.commands);
    } else if (test_hooks_enabled()) {
        add_test_commands(desktop.commands);
    }
    g_desktop = &desktop;

    GList* icon_list = load_icon_list();
    if (!icon_list) {
        std::fprintf(stderr, "app icon\n");
        return 1;
    }
    gtk_window_set_default_icon_list(icon_list);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::veltrin", G_CALLBACK(on_script_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "veltrin");
    // VELTRIN_REPORT_PAINT=1: the page's first contentful paint, by the wall clock (milliseconds
    // since 1970), on standard error, for the start-up benchmark (scripts/bench-window.sh).
    if (std::getenv("VELTRIN_REPORT_PAINT")) {
        WebKitUserScript* script = webkit_user_script_new(
            "new PerformanceObserver((list) => { for (const e of list.getEntries()) "
            "if (e.name === 'first-contentful-paint') "
            "window.webkit.messageHandlers.veltrinPaint.postMessage("
            "String(Math.round(performance.timeOrigin + e.startTime))); })"
            ".observe({ type: 'paint', buffered: true });",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
            nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-received::veltrinPaint",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        gpointer) {
                             gchar* at = jsc_value_to_string(
                                 webkit_javascript_result_get_js_value(result));
                             diag(fmt::format("page painted at {}", at ? at : "?"));
                             g_free(at);
                         }),
                         nullptr);
        webkit_user_content_manager_register_script_message_handler(content, "veltrinPaint");
    }

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    desktop.view = WEBKIT_WEB_VIEW(view);
    webkit_web_view_set_background_color(desktop.view, &kPageBackground);
    WebKitSettings* settings = webkit_web_view_get_settings(desktop.view);
    // VELTRIN_DEVTOOLS=1: the web inspector, and the page's console on standard output.
    const bool devtools = std::getenv("VELTRIN_DEVTOOLS") != nullptr;
    webkit_settings_set_enable_developer_extras(settings, devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    desktop.window = window;
    gtk_widget_set_name(window, "main");
    {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window#main { background-color: #080b11; }", -1,
                                        nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), "Veltrin");
    fit_window(GTK_WINDOW(window));
    gtk_window_set_icon_list(GTK_WINDOW(window), icon_list);
    g_list_free_full(icon_list, g_object_unref);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                     nullptr);

    webkit_web_view_load_uri(desktop.view, kPageOrigin);
    gtk_widget_show_all(window);
    watch_tray_host();
    // A second launch on this data folder asks this one to show its window.
    if (g_instance)
        g_signal_connect(g_instance, "activate",
                         G_CALLBACK(+[](GApplication*, gpointer) { show_main_window(); }), nullptr);

    // The setup hook, once the shell is ready: the background loops, then the tray.
    g_idle_add_once(
        [](gpointer) {
            start_modules(*g_desktop->app, *g_desktop->modules);
            build_tray();
        },
        nullptr);

    // SIGINT and SIGTERM end the program like "Quit Veltrin".
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(
            sig,
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);

    gtk_main();

    // "Quit Veltrin" or the last window closed: work in flight is not awaited (SQLite's log keeps
    // what was committed).
    app.shutdown.cancel();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace veltrin::platform
