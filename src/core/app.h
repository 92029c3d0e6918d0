#pragma once
// AppState: what every command handler, background loop and hook shares.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/http.h"
#include "core/runtime.h"
#include "core/store.h"
#include "platform/platform.h"

namespace veltrin {

// The platform facilities; any of them may be absent (then a quiet default is used).
struct Services {
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<platform::Notifier> notifier;
    std::shared_ptr<platform::EventSink> events;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::LinkOpener> links;
};

class AppState {
  public:
    AppState(HttpClient client, std::filesystem::path data_dir, Config config, Db db,
             Services services);

    HttpClient client;
    const std::filesystem::path data_dir;
    Services services;
    Clock clock;
    Timings timings;
    TaskPool pool;
    CancelToken shutdown;         // cancelled when the process is ending
    std::string mode = "invoke";  // "desktop", "serve" or "invoke"

    std::atomic<bool> cycle_running{false};
    std::atomic<bool> chat_running{false};
    std::atomic<bool> briefs_running{false};

    // A copy of the settings in force (the read lock is held only while copying).
    Config config() const;
    // Tries the read lock without waiting (for the window's close hook).
    std::optional<Config> try_config() const;
    // Saves and then swaps in the settings; overlapping calls are serialised so the file and the
    // settings in force always hold the same record.
    Status set_config(const Config& c);

    // Runs f with the database connection, holding the lock only for f.
    template <typename F>
    auto with_db(F&& f) -> decltype(f(std::declval<Db&>())) {
        std::lock_guard lk(db_mu_);
        return f(db_);
    }

    std::int64_t now() const { return clock.now_unix(); }
    void log(std::string_view kind, std::optional<std::int64_t> show_id, std::string_view message);
    void notify(const std::string& title, const std::string& body);
    void emit(const std::string& event, const OJson& payload);

  private:
    mutable std::shared_mutex config_mu_;
    Config config_;
    std::mutex save_mu_;
    std::mutex db_mu_;
    Db db_;
};

// Start-up: opens the store in the data folder and loads the settings.
// Errors carry the fatal message ("failed to open veltrin.db: ...").
Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir,
                                                  Services services);

// One diagnostic line on standard error, prefixed "[veltrin] ".
void diag(std::string_view line);

}  // namespace veltrin
