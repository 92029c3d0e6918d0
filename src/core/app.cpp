/*
 * Implements the shared application state. Settings are read as copies under a shared lock, and
 * written by saving to disk first, then swapping under an exclusive lock. Activity goes to the
 * database, while notifications and events go to optional platform services. build_app_state opens
 * the store and loads settings before constructing the state.
 */
#include "core/app.h"

#include <fmt/format.h>

#include <cstdio>

namespace veltrin {

AppState::AppState(HttpClient client_, std::filesystem::path dir, Config config, Db db,
                   Services svc)
    : client(std::move(client_)),
      data_dir(std::move(dir)),
      services(std::move(svc)),
      config_(std::move(config)),
      db_(std::move(db)) {
    // build_app_state sets the same default before loading settings; this covers direct
    // construction.
    if (!services.secrets)
        services.secrets = std::make_shared<FileSecretStore>(data_dir / "secrets.json");
}

Config AppState::config() const {
    std::shared_lock lk(config_mu_);
    return config_;
}

std::optional<Config> AppState::try_config() const {
    // Returns nothing instead of waiting while a writer holds the lock.
    std::shared_lock lk(config_mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return config_;
}

Status AppState::set_config(const Config& c) {
    // save_mu_ spans both saving and swapping, so concurrent calls cannot leave file and memory
    // disagreeing. A failed save returns early with the old settings still in force.
    std::lock_guard save(save_mu_);
    TRY_STATUS(save_config(data_dir, c, *services.secrets));
    std::unique_lock lk(config_mu_);
    config_ = c;
    return {};
}

void AppState::log(std::string_view kind, std::optional<std::int64_t> show_id,
                   std::string_view message) {
    // The timestamp is taken before waiting for the database lock.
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

Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir,
                                                  Services services) {
    HttpClient client;
    auto db = open_store(data_dir / "veltrin.db");
    if (!db) return fail(AppError::other("failed to open veltrin.db: " + db.error().message()));
    if (!services.secrets)
        services.secrets = std::make_shared<FileSecretStore>(data_dir / "secrets.json");
    Config config = load_config(data_dir, *services.secrets);
    return std::make_unique<AppState>(std::move(client), data_dir, std::move(config),
                                      std::move(*db), std::move(services));
}

void diag(std::string_view line) {
    std::string s = fmt::format("[veltrin] {}\n", line);
    // The whole line goes out in one write call.
    std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace veltrin
