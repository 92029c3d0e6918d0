// The desktop's facilities: keyring secrets (or the user-only file, as the data folder chose),
// libnotify notifications, the XDG autostart entry and the link opener.
#include <fmt/format.h>
#include <gio/gio.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/kernel/app.h"
#include "core/net/http.h"
#include "platform/linux/desktop.h"
#include "platform/secret_choice.h"
#include "platform/shell.h"

#ifdef VELTRIN_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif
#ifdef VELTRIN_HAVE_LIBNOTIFY
#include <libnotify/notify.h>
#endif

namespace veltrin::platform {

namespace fs = std::filesystem;

namespace {

std::string take_error(GError*& err) {
    std::string text = err ? err->message : "unknown error";
    g_clear_error(&err);
    return text;
}

// A GCancellable that cancels itself when the time is up, so that no D-Bus call can hang us.
class TimedCancellable {
  public:
    explicit TimedCancellable(Millis limit) : c_(g_cancellable_new()) {
        watchdog_ = std::thread([this, limit] {
            std::unique_lock lk(mu_);
            if (!cv_.wait_for(lk, limit, [&] { return done_; })) g_cancellable_cancel(c_);
        });
    }
    ~TimedCancellable() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        g_object_unref(c_);
    }
    GCancellable* get() const { return c_; }

  private:
    GCancellable* c_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watchdog_;
};

#ifdef VELTRIN_HAVE_LIBSECRET
// Long enough for a keyring that starts on demand or asks to be unlocked; a call never hangs.
constexpr Millis kKeyringCallLimit{25000};

// Our items are keyed by name, by the data folder they belong to and by the settings save
// ("generation") they were stored with. Items from before data folders and generations carry
// the name alone.
const SecretSchema* veltrin_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "com.marvek.veltrin.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "name";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "folder";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[2].name = "generation";
        s.attributes[2].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// The key of a data folder in the keyring: its canonical path, so that two spellings of one
// folder share their secrets and two folders never do.
std::string folder_key(const fs::path& data_dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(data_dir, ec);
    if (ec) p = fs::absolute(data_dir, ec);
    return (ec ? data_dir : p).lexically_normal().string();
}

// One of our items as the keyring holds it.
struct KeyringItem {
    SecretItem* item = nullptr;  // owned by the search that found it
    std::string name;
    std::optional<std::string> folder;  // none: an item from before data folders
    std::uint64_t generation = 0;
    std::string value;
};

// The items a search found; they live as long as this.
class FoundItems {
  public:
    FoundItems() = default;
    FoundItems(const FoundItems&) = delete;
    FoundItems& operator=(const FoundItems&) = delete;
    ~FoundItems() { g_list_free_full(list_, g_object_unref); }

    // Every item of our schema, with its secret.
    Status load(GCancellable* cancel) {
        GError* err = nullptr;
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        list_ = secret_service_search_sync(
            nullptr, veltrin_schema(), attrs,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                           SECRET_SEARCH_LOAD_SECRETS),
            cancel, &err);
        g_hash_table_unref(attrs);
        if (err) return fail(AppError::other("keyring: " + take_error(err)));
        for (GList* l = list_; l; l = l->next) {
            KeyringItem k;
            k.item = SECRET_ITEM(l->data);
            GHashTable* a = secret_item_get_attributes(k.item);
            auto text = [&](const char* key) -> std::optional<std::string> {
                auto* v = static_cast<const char*>(g_hash_table_lookup(a, key));
                return v ? std::optional<std::string>(v) : std::nullopt;
            };
            k.name = text("name").value_or("");
            k.folder = text("folder");
            if (auto g = text("generation")) {
                const char* end = g->data() + g->size();
                if (std::from_chars(g->data(), end, k.generation).ptr != end) k.generation = 0;
            }
            g_hash_table_unref(a);
            if (SecretValue* v = secret_item_get_secret(k.item)) {
                gsize n = 0;
                const gchar* bytes = secret_value_get(v, &n);
                k.value.assign(bytes, n);
                secret_value_unref(v);
            }
            if (!k.name.empty()) items_.push_back(std::move(k));
        }
        return {};
    }
    const std::vector<KeyringItem>& items() const { return items_; }

  private:
    GList* list_ = nullptr;
    std::vector<KeyringItem> items_;
};

// Secrets in the desktop keyring (Secret Service): one item per name, data folder and settings
// save. A save stores its set beside the one the settings file names, and the older set goes only
// once the file names the new one, so a save stopped at any point reads back whole, old or new.
// Items from before data folders are taken over by the first data folder that reads its
// settings' secrets without having any of its own.
class KeyringSecretStore : public SecretStore {
  public:
    explicit KeyringSecretStore(const fs::path& data_dir) : folder_(folder_key(data_dir)) {}

    Result<std::string> get(const std::string& name) override {
        auto set = TRY(read_set(std::nullopt, {name}));
        return set ? set->values[name] : std::string();
    }

    // Into the newest set of this data folder.
    Status set(const std::string& name, const std::string& value) override {
        std::lock_guard lk(mu_);
        TimedCancellable cancel(kKeyringCallLimit);
        FoundItems found;
        TRY_STATUS(found.load(cancel.get()));
        return store(cancel.get(), name, value, newest(found).value_or(0));
    }

    Status stage(const SecretSet& next, std::uint64_t keep) override {
        std::lock_guard lk(mu_);
        TimedCancellable cancel(kKeyringCallLimit);
        {
            FoundItems found;
            TRY_STATUS(found.load(cancel.get()));
            TRY_STATUS(adopt_older_items(cancel.get(), found, keep));
        }
        // Every name, empty ones included: the set of a save exists even when it holds nothing.
        for (const auto& [name, value] : next.values)
            TRY_STATUS(store(cancel.get(), name, value, next.generation));
        return {};
    }

    Result<std::optional<SecretSet>> read_set(std::optional<std::uint64_t> generation,
                                              const std::vector<std::string>& names) override {
        std::lock_guard lk(mu_);
        TimedCancellable cancel(kKeyringCallLimit);
        auto found = std::make_unique<FoundItems>();
        TRY_STATUS(found->load(cancel.get()));
        // Older items are taken over by a read for settings (which names its save), not by a
        // look at whatever the keyring holds.
        if (generation && TRY(adopt_older_items(cancel.get(), *found, *generation))) {
            found = std::make_unique<FoundItems>();
            TRY_STATUS(found->load(cancel.get()));
        }
        std::optional<std::uint64_t> wanted = generation ? generation : newest(*found);
        SecretSet out;
        out.generation = wanted.value_or(0);
        for (const auto& name : names) out.values[name] = "";
        bool any = false;
        for (const auto& k : found->items())
            if (k.folder == folder_ && wanted && k.generation == *wanted) {
                out.values[k.name] = k.value;
                any = true;
            }
        if (!any && generation) return std::optional<SecretSet>();
        return std::optional<SecretSet>(std::move(out));
    }

    Status settle(std::uint64_t generation) override {
        std::lock_guard lk(mu_);
        TimedCancellable cancel(kKeyringCallLimit);
        FoundItems found;
        TRY_STATUS(found.load(cancel.get()));
        for (const auto& k : found.items())
            if (k.folder == folder_ && k.generation != generation)
                TRY_STATUS(remove(cancel.get(), k));
        return {};
    }

    std::string where() const override { return "the desktop keyring"; }

  private:
    std::optional<std::uint64_t> newest(const FoundItems& found) const {
        std::optional<std::uint64_t> g;
        for (const auto& k : found.items())
            if (k.folder == folder_ && (!g || k.generation > *g)) g = k.generation;
        return g;
    }

    // Items from before data folders become this folder's, stamped with `generation`, when the
    // folder has none of its own: moved, not copied, so that no other folder takes them too.
    Result<bool> adopt_older_items(GCancellable* cancel, const FoundItems& found,
                                   std::uint64_t generation) {
        std::vector<const KeyringItem*> older;
        for (const auto& k : found.items()) {
            if (k.folder == folder_) return false;
            if (!k.folder) older.push_back(&k);
        }
        if (older.empty()) return false;
        for (const auto* k : older) TRY_STATUS(store(cancel, k->name, k->value, generation));
        for (const auto* k : older) TRY_STATUS(remove(cancel, *k));
        diag(fmt::format("the keyring's Veltrin secrets from before data folders now belong to {}",
                         folder_));
        return true;
    }

    Status store(GCancellable* cancel, const std::string& name, const std::string& value,
                 std::uint64_t generation) {
        GError* err = nullptr;
        const std::string label = fmt::format("{} ({})", name, folder_);
        const std::string gen = std::to_string(generation);
        secret_password_store_sync(veltrin_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), cancel, &err, "name", name.c_str(), "folder",
                                   folder_.c_str(), "generation", gen.c_str(), nullptr);
        if (err) return fail(AppError::other("keyring: " + take_error(err)));
        return {};
    }

    Status remove(GCancellable* cancel, const KeyringItem& k) {
        GError* err = nullptr;
        secret_item_delete_sync(k.item, cancel, &err);
        if (err) return fail(AppError::other("keyring: " + take_error(err)));
        return {};
    }

    std::string folder_;
    std::mutex mu_;
};

#endif

#ifdef VELTRIN_HAVE_LIBNOTIFY
// Shows notifications from one worker thread: a slow or missing notification daemon never holds
// up the task that raised one. Failures are dropped without a message. The queue is shared with
// the worker, which ends once the notifier is gone and nothing is left to show.
class LibnotifyNotifier : public Notifier {
  public:
    ~LibnotifyNotifier() override {
        {
            std::lock_guard lk(q_->mu);
            q_->closed = true;
        }
        q_->cv.notify_all();
    }

    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lk(q_->mu);
        if (!started_) {
            std::thread([q = q_] { run(*q); }).detach();  // a daemon that never answers may hold it
            started_ = true;
        }
        if (q_->items.size() >= 32) return;
        q_->items.emplace_back(title, body);
        q_->cv.notify_one();
    }

  private:
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<std::string, std::string>> items;
        bool closed = false;
    };

    static void run(Queue& q) {
        bool ready = notify_init("Veltrin");
        for (;;) {
            std::pair<std::string, std::string> n;
            {
                std::unique_lock lk(q.mu);
                q.cv.wait(lk, [&] { return q.closed || !q.items.empty(); });
                if (q.items.empty()) return;
                n = std::move(q.items.front());
                q.items.pop_front();
            }
            if (!ready) ready = notify_init("Veltrin");
            if (!ready) continue;
            NotifyNotification* note =
                notify_notification_new(n.first.c_str(), n.second.c_str(), icon_file().c_str());
            GError* err = nullptr;
            notify_notification_show(note, &err);
            g_clear_error(&err);
            g_object_unref(note);
        }
    }

    std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
    bool started_ = false;  // guarded by q_->mu
};
#endif

bool valid_desktop_value(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos;
}

// An argument of an Exec line: quoted, with the characters the desktop entry format reserves
// escaped, and then the string escape of the file format applied.
std::string exec_quote(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

}  // namespace

fs::path autostart_entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".config";
    }
    return base / "autostart" / "com.marvek.veltrin.desktop";
}

bool autostart_entry_enabled(std::string_view content) {
    std::istringstream in{std::string(content)};
    std::string line;
    bool in_entry = false, seen_entry = false;
    while (std::getline(in, line)) {
        line = std::string(trim(line));
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_entry = line == "[Desktop Entry]";
            seen_entry = seen_entry || in_entry;
            continue;
        }
        if (!in_entry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = trim(std::string_view(line).substr(0, eq));
        auto value = trim(std::string_view(line).substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return seen_entry;
}

XdgAutostart::XdgAutostart(fs::path entry) : entry_(std::move(entry)) {}

Result<bool> XdgAutostart::enabled() {
    std::error_code ec;
    if (!fs::exists(entry_, ec)) return false;
    std::ifstream in(entry_, std::ios::binary);
    if (!in) return fail(AppError::other("cannot read " + entry_.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    return autostart_entry_enabled(ss.str());
}

Status XdgAutostart::set(bool on) {
    std::error_code ec;
    if (!on) {
        fs::remove(entry_, ec);
        if (ec)
            return fail(AppError::other(
                fmt::format("cannot remove {}: {}", entry_.string(), ec.message())));
        return {};
    }
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(AppError::other("cannot find the program's own path: " + ec.message()));
    if (!valid_desktop_value(exe.string()))
        return fail(AppError::other("the program's path cannot be written to an autostart entry"));
    fs::create_directories(entry_.parent_path(), ec);
    if (ec)
        return fail(AppError::other(
            fmt::format("cannot create {}: {}", entry_.parent_path().string(), ec.message())));
    std::string content = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Veltrin\n"
        "Comment=Finds releases through Prowlarr and hands them to qBittorrent\n"
        "Exec={}\n"
        "Icon=com.marvek.veltrin\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_quote(exe.string()));
    auto written = write_file_atomic(entry_, content);
    if (!written) {
        const auto& e = written.error();
        return fail(AppError::other(e.kind == AppError::Kind::Other ? e.text : e.message()));
    }
    return {};
}

namespace {

Status launch_uri(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
        return fail(AppError::other(fmt::format("cannot open {}: {}", uri, take_error(err))));
    return {};
}

std::string file_uri(const fs::path& p) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
    g_clear_error(&err);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

// Links go to the system browser and folders to the file manager; nothing here ever runs a file.
class DesktopLinks : public LinkOpener {
  public:
    Status open_url(const std::string& url) override {
        auto parts = parse_url(url);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
            return fail(AppError::other("only http and https links can be opened"));
        return launch_uri(url);
    }

    Status reveal(const fs::path& file) override {
        std::error_code ec;
        fs::path p = fs::absolute(file, ec);
        if (ec || !fs::exists(p, ec))
            return fail(AppError::other("no such file or folder: " + file.string()));
        if (show_item_in_file_manager(p)) return {};
        return open_folder(fs::is_directory(p, ec) ? p : p.parent_path());
    }

    Status open_folder(const fs::path& dir) override {
        std::error_code ec;
        fs::path p = fs::absolute(dir, ec);
        if (ec || !fs::is_directory(p, ec))
            return fail(AppError::other("not a folder: " + dir.string()));
        std::string uri = file_uri(p);
        if (uri.empty()) return fail(AppError::other("not a folder: " + dir.string()));
        return launch_uri(uri);
    }

  private:
    // org.freedesktop.FileManager1.ShowItems: selects the item in a file manager window.
    static bool show_item_in_file_manager(const fs::path& p) {
        std::string uri = file_uri(p);
        if (uri.empty()) return false;
        TimedCancellable cancel(Millis(3000));
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel.get(), &err);
        if (!bus) {
            g_clear_error(&err);
            return false;
        }
        const gchar* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, cancel.get(), &err);
        bool ok = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&err);
        g_object_unref(bus);
        return ok;
    }
};

}  // namespace

std::shared_ptr<SecretStore> desktop_secret_store(const fs::path& data_dir) {
#ifdef VELTRIN_HAVE_LIBSECRET
    return secret_store_for(data_dir, std::make_shared<KeyringSecretStore>(data_dir));
#else
    return secret_store_for(data_dir, nullptr);
#endif
}

Services desktop_services(const fs::path& data_dir) {
    Services s;
    s.secrets = desktop_secret_store(data_dir);
#ifdef VELTRIN_HAVE_LIBNOTIFY
    s.notifier = std::make_shared<LibnotifyNotifier>();
#endif
    s.autostart = std::make_shared<XdgAutostart>(autostart_entry_path());
    s.links = std::make_shared<DesktopLinks>();
    s.events = page_events();
    return s;
}

}  // namespace veltrin::platform
