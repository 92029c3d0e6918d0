#include "core/kernel/migrate.h"

#include <fmt/format.h>

#include "core/base/files.h"

namespace veltrin {

namespace {

const char* kVersionsTable =
    "CREATE TABLE IF NOT EXISTS schema_versions (module TEXT PRIMARY KEY, version INTEGER NOT "
    "NULL)";

Result<bool> has_column(Db& db, const std::string& table, const std::string& column) {
    auto st = TRY(db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
    st.bind(1, table).bind(2, column);
    return TRY(st.step());
}

}  // namespace

Migration sql_migration(int version, std::string sql) {
    return {version, [sql = std::move(sql)](Db& db) { return db.exec(sql); }};
}

Migration add_column_migration(int version, std::string table, std::string column,
                               std::string declaration) {
    return {version, [=](Db& db) -> Status {
                if (TRY(has_column(db, table, column))) return {};
                return db.exec(
                    fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
            }};
}

Result<int> module_version(Db& db, const std::string& module) {
    TRY_STATUS(db.exec(kVersionsTable));
    auto st = TRY(db.prepare("SELECT version FROM schema_versions WHERE module = ?1"));
    st.bind(1, module);
    if (!TRY(st.step())) return 0;
    return static_cast<int>(st.col_int(0));
}

Status migrate_module(Db& db, const Module& module) {
    int have = TRY(module_version(db, module.name));
    int expected = 1;
    for (const auto& m : module.migrations) {
        if (m.version != expected++)
            return fail(AppError::other(
                fmt::format("module {} lists migration {} out of order", module.name, m.version)));
        if (m.version <= have) continue;
        auto s = in_transaction(db, [&]() -> Status {
            TRY_STATUS(m.apply(db));
            auto st =
                TRY(db.prepare("INSERT INTO schema_versions (module, version) VALUES (?1, ?2) "
                               "ON CONFLICT (module) DO UPDATE SET version = excluded.version"));
            st.bind(1, module.name).bind(2, m.version);
            return st.run();
        });
        if (!s)
            return fail(AppError::other(fmt::format("upgrading the {} tables to version {}: {}",
                                                    module.name, m.version, s.error().message())));
    }
    return {};
}

Result<Db> open_database(const std::filesystem::path& path, const std::vector<Module>& modules) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(AppError::io(
                fmt::format("create {}: {}", path.parent_path().string(), ec.message())));
    }
    // SQLite creates files by the umask; a new database is made user-only first, and its -wal and
    // -shm files take its mode.
    (void)create_private_file(path);  // a failure shows when SQLite opens it
    auto db = TRY(Db::open(path));
    TRY_STATUS(db.exec("PRAGMA journal_mode = WAL"));
    // With WAL, NORMAL syncs at checkpoints instead of on every commit: a crash or power loss can
    // lose the last commits but never corrupts the file. Background work writes one row at a
    // time, and a sync per row costs milliseconds.
    TRY_STATUS(db.exec("PRAGMA synchronous = NORMAL"));
    TRY_STATUS(db.exec("PRAGMA foreign_keys = ON"));
    for (const auto& m : modules) TRY_STATUS(migrate_module(db, m));
    return db;
}

}  // namespace veltrin
