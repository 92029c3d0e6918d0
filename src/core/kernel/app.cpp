/*
 * Shared application state. Construction fills in a file-backed secret store when none is given.
 * Settings reads and saves use separate locks, and the database connection is serialised by
 * db_mu_. Spawned background work is counted so that wait_spawned can block until the count
 * returns to zero. build_app_state opens the folder and database, loads settings, builds the state
 * and lets each module attach. Destruction undoes this in reverse.
 */
#include "core/kernel/app.h"

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/kernel/activity.h"
#include "core/kernel/data_folder.h"
#include "core/kernel/migrate.h"
#include "core/kernel/module.h"

namespace veltrin {

// Invoke falls through to the trailing return, which also covers values outside the enumeration.
std::string_view to_string(RunMode m) {
    switch (m) {
        case RunMode::Desktop:
            return "desktop";
        case RunMode::Serve:
            return "serve";
        case RunMode::Invoke:
            break;
    }
    return "invoke";
}

AppState::AppState(HttpClient client_, std::filesystem::path dir, Config config, Db db,
                   Services svc, RunMode mode_)
    : client(std::move(client_)),
      data_dir(std::move(dir)),
      mode(mode_),
      services(std::move(svc)),
      config_(std::move(config)),
      db_(std::move(db)) {
    // Covers callers that construct AppState directly without supplying a secret store.
    if (!services.secrets)
        services.secrets = std::make_shared<FileSecretStore>(data_dir / kSecretsFile);
}

// shutdown is cancelled first so that running work can notice it, then the pool finishes its
// running tasks, and only then are module state and the connection released.
AppState::~AppState() {
    shutdown.cancel();
    pool.shutdown();
    // Module state may hold sessions that refer to the client; it goes before the database.
    ext_.clear();
    // Taking db_mu_ makes the close wait for any with_db call still in progress; assigning an
    // empty Db releases the open connection.
    std::lock_guard lk(db_mu_);
    db_ = Db();
}

Config AppState::config() const {
    std::shared_lock lk(config_mu_);
    return config_;
}

std::optional<Config> AppState::try_config() const {
    std::shared_lock lk(config_mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return config_;
}

Status AppState::set_config(const Config& c) {
    // The keyring may take seconds: only saves wait for it, readers keep the record in force.
    std::lock_guard save(save_mu_);
    // The file is written before the swap, so a failed save returns its error and leaves config_
    // unchanged.
    TRY_STATUS(save_config(data_dir, c, *services.secrets));
    std::unique_lock lk(config_mu_);
    config_ = c;
    return {};
}

void AppState::log(std::string_view kind, std::optional<std::int64_t> show_id,
                   std::string_view message) {
    // The time is read before waiting for db_mu_, so the entry records when log was called.
    auto ts = now();
    with_db([&](Db& db) { log_activity(db, ts, kind, show_id, message); });
}

void AppState::notify(const std::string& title, const std::string& body) {
    if (services.notifier)
        services.notifier->notify(title, body);
    else
        diag(fmt::format("notification: {} — {}", title, body));
}

void AppState::emit(const std::string& event, const OJson& payload) {
    if (services.events) services.events->emit(event, compact(payload));
}

void AppState::spawn(std::function<void()> task) {
    {
        std::lock_guard lk(spawn_mu_);
        // The count rises before the task is posted, so wait_spawned cannot see zero between
        // posting and the task starting.
        ++spawned_;
    }
    const bool taken = pool.post([this, task = std::move(task)] {
        // Done's destructor runs on normal return and during exception unwinding alike, so every
        // task that ran lowers the count and wakes waiters at zero.
        struct Done {
            AppState* app;
            ~Done() {
                std::lock_guard lk(app->spawn_mu_);
                if (--app->spawned_ == 0) app->spawn_cv_.notify_all();
            }
        } done{this};
        try {
            task();
        } catch (const std::exception& e) {
            diag(fmt::format("background work failed: {}", e.what()));
        }
    });
    // Refused while the process ends: nothing is left for wait_spawned to wait for.
    if (!taken) {
        std::lock_guard lk(spawn_mu_);
        if (--spawned_ == 0) spawn_cv_.notify_all();
    }
}

void AppState::report(std::string text, bool failed, OJson fields) {
    // Reports share spawn_mu_ with the spawn counter.
    std::lock_guard lk(spawn_mu_);
    reports_.push_back({std::move(text), failed, std::move(fields)});
}

std::vector<AppState::Report> AppState::take_reports() {
    std::lock_guard lk(spawn_mu_);
    // exchange leaves reports_ empty, so each report is handed out once.
    return std::exchange(reports_, {});
}

void AppState::wait_spawned() {
    std::unique_lock lk(spawn_mu_);
    // The predicate guards against spurious wakeups and returns at once when nothing is running.
    spawn_cv_.wait(lk, [&] { return spawned_ == 0; });
}

Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir,
                                                  Services services, RunMode mode,
                                                  const std::vector<Module>& modules) {
    HttpClient client;
    // Settings, secrets and the database are the user's alone; the user's other files are theirs.
    if (auto s = open_data_folder(data_dir); !s)
        return fail(AppError::other("failed to open veltrin.db: " + s.error().message()));
    auto db = open_database(data_dir / kDatabaseFile, modules);
    if (!db) return fail(AppError::other("failed to open veltrin.db: " + db.error().message()));
    if (!services.secrets)
        services.secrets = std::make_shared<FileSecretStore>(data_dir / kSecretsFile);
    Config config = load_config(data_dir, *services.secrets);
    auto app = std::make_unique<AppState>(std::move(client), data_dir, std::move(config),
                                          std::move(*db), std::move(services), mode);
    // Modules attach in the order given, after the state is fully built, so attach may use its
    // database and settings.
    for (const auto& m : modules)
        if (m.attach) m.attach(*app);
    return app;
}

}  // namespace veltrin
