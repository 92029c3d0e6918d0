#pragma once
// AppState: what every command handler, background task and shell shares.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/kernel/config.h"
#include "core/kernel/db.h"
#include "core/kernel/services.h"
#include "core/net/http.h"

namespace veltrin {

enum class RunMode { Invoke, Desktop, Serve };
std::string_view to_string(RunMode m);

class AppState {
  public:
    AppState(HttpClient client, std::filesystem::path data_dir, Config config, Db db,
             Services services, RunMode mode = RunMode::Invoke);
    // Cancels `shutdown`, lets the pool's running tasks finish, then closes the database.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    HttpClient client;
    const std::filesystem::path data_dir;
    const RunMode mode;
    Services services;
    Clock clock;
    CancelToken shutdown;  // cancelled when the process is ending
    TaskPool pool;

    // A copy of the settings in force (the read lock is held only while copying).
    Config config() const;
    // Tries the read lock without waiting (for the window's close hook).
    std::optional<Config> try_config() const;
    // Saves and then swaps in the settings; overlapping saves are serialised so that the file and
    // the settings in force always hold the same record. Readers never wait for a save.
    Status set_config(const Config& c);

    // Runs f with the database connection, holding the lock only for f.
    template <typename F>
    auto with_db(F&& f) -> decltype(f(std::declval<Db&>())) {
        std::lock_guard lk(db_mu_);
        return f(db_);
    }

    // The state a module keeps for this application (busy flags, sessions, limits), made on first
    // use. T must be default-constructible; the object lives as long as the application state.
    template <typename T>
    T& module_state() {
        std::lock_guard lk(ext_mu_);
        auto& slot = ext_[std::type_index(typeid(T))];
        if (!slot)
            slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
        return *static_cast<T*>(slot.get());
    }

    std::int64_t now() const { return clock.now_unix(); }
    void log(std::string_view kind, std::optional<std::int64_t> show_id, std::string_view message);
    void notify(const std::string& title, const std::string& body);
    void emit(const std::string& event, const OJson& payload);

    // Work a command leaves running after it has answered (a cycle, a run). It goes to the pool;
    // `veltrin invoke` waits for all of it before the process ends.
    void spawn(std::function<void()> task);
    // Waits until no spawned work is running.
    void wait_spawned();

    // What spawned work has to tell the user of `veltrin invoke` when it ends (an agent's reply,
    // a check's counts, or why it failed). `veltrin invoke` prints each as one JSON line after the
    // command's answer: {"ok": true, "text": ..., fields...} or {"ok": false, "error": ...}.
    struct Report {
        std::string text;
        bool failed = false;
        OJson fields = OJson::object();
    };
    void report(std::string text, bool failed, OJson fields = OJson::object());
    std::vector<Report> take_reports();

  private:
    std::mutex spawn_mu_;
    std::condition_variable spawn_cv_;
    int spawned_ = 0;
    std::vector<Report> reports_;
    mutable SharedMutex config_mu_;
    Config config_;
    std::mutex save_mu_;
    std::mutex db_mu_;
    Db db_;
    std::mutex ext_mu_;
    std::map<std::type_index, std::shared_ptr<void>> ext_;
};

struct Module;

// Start-up: opens the database in the data folder, brings every module's tables up to date and
// loads the settings. Errors carry the fatal message ("failed to open veltrin.db: ...").
Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir,
                                                  Services services, RunMode mode,
                                                  const std::vector<Module>& modules);

}  // namespace veltrin
