/*
 * Wraps the SQLite connection and its prepared statements in two move-only RAII types, Db and
 * Stmt, and creates the schema. open_store makes the parent directory, opens the file, runs both
 * schema batches and then the column migrations. Every later query goes through Db::prepare, then
 * bind, step and the col_* readers. A bind failure is held in the statement and reported by the
 * next step. The activity log helpers sit on top and keep their table trimmed to a fixed number of
 * rows.
 */
#include "core/store.h"

#include <fmt/format.h>

namespace veltrin {

namespace {

// sqlite3_open_v2 leaves the handle null only when it could not allocate one, so no message can be
// read from it in that case.
AppError db_error(sqlite3* db) {
    return AppError::database(db ? sqlite3_errmsg(db) : "out of memory");
}

// Every statement uses IF NOT EXISTS, so running the batch on an existing database changes
// nothing. foreign_keys is set per connection and must be on for ON DELETE CASCADE to remove a
// show's episodes.
const char* kSchemaBatch1 = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS shows (
    tvmaze_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    poster_url TEXT,
    premiered TEXT,
    ended TEXT,
    network TEXT,
    imdb_id TEXT,
    followed_at INTEGER NOT NULL,
    refreshed_at INTEGER NOT NULL DEFAULT 0,
    quality_json TEXT,
    save_path_override TEXT,
    backfill INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS episodes (
    tvmaze_ep_id INTEGER PRIMARY KEY,
    show_id INTEGER NOT NULL REFERENCES shows(tvmaze_id) ON DELETE CASCADE,
    season INTEGER NOT NULL,
    number INTEGER NOT NULL,
    title TEXT,
    airstamp TEXT,
    state TEXT NOT NULL DEFAULT 'upcoming',
    grabbed_title TEXT,
    grabbed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_episodes_show ON episodes(show_id, season, number);
CREATE INDEX IF NOT EXISTS idx_episodes_state ON episodes(state);
CREATE TABLE IF NOT EXISTS activity (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    kind TEXT NOT NULL,
    show_id INTEGER,
    message TEXT NOT NULL
);
)sql";

// The partial unique index allows at most one pending proposal per content_key, while any number
// of decided proposals may share a key.
const char* kSchemaBatch2 = R"sql(
CREATE TABLE IF NOT EXISTS briefs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    plan_json TEXT NOT NULL,
    cadence_minutes INTEGER NOT NULL DEFAULT 60,
    mode TEXT NOT NULL DEFAULT 'propose',
    max_grabs_per_run INTEGER NOT NULL DEFAULT 3,
    max_gb_per_run REAL NOT NULL DEFAULT 15,
    max_gb_per_day REAL NOT NULL DEFAULT 30,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    last_run_at INTEGER NOT NULL DEFAULT 0,
    last_report TEXT,
    fail_streak INTEGER NOT NULL DEFAULT 0,
    paused_reason TEXT
);
CREATE TABLE IF NOT EXISTS grab_ledger (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_key TEXT NOT NULL,
    brief_id INTEGER,
    title TEXT NOT NULL,
    info_hash TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'grabbed',
    ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ledger_key ON grab_ledger(content_key);
CREATE TABLE IF NOT EXISTS brief_memory (
    brief_id INTEGER NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    ts INTEGER NOT NULL,
    PRIMARY KEY (brief_id, key)
);
CREATE TABLE IF NOT EXISTS proposals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    brief_id INTEGER,
    content_key TEXT NOT NULL,
    result_json TEXT NOT NULL,
    reason TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_proposals_key ON proposals(content_key) WHERE status = 'pending';
CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT,
    tool_name TEXT,
    tool_payload TEXT
);
)sql";

// ALTER TABLE ADD COLUMN fails when the column already exists, so open_store runs this list on
// every open and ignores the errors. New entries go at the end.
const char* kMigrations[] = {
    "ALTER TABLE episodes ADD COLUMN last_searched_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE shows ADD COLUMN search_alias TEXT",
    "ALTER TABLE shows ADD COLUMN alias_status TEXT",
};

}  // namespace

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    // The old statement is finalized first. Clearing o.st_ keeps the source's destructor from
    // finalizing the statement that was just taken over.
    if (this != &o) {
        if (st_) sqlite3_finalize(st_);
        db_ = o.db_;
        st_ = o.st_;
        bind_error_ = std::move(o.bind_error_);
        o.st_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

// Only the first failing bind is kept, and step() reports it instead of running the statement. A
// chain of bind calls therefore needs no checks in between.
#define VELTRIN_BIND(call)                                                                         \
    do {                                                                                           \
        if (int rc_ = (call); rc_ != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc_); \
    } while (0)

Stmt& Stmt::bind(int i, std::int64_t v) {
    VELTRIN_BIND(sqlite3_bind_int64(st_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    VELTRIN_BIND(sqlite3_bind_double(st_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may be destroyed right after the
    // call.
    VELTRIN_BIND(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int i, std::nullopt_t) {
    VELTRIN_BIND(sqlite3_bind_null(st_, i));
    return *this;
}
#undef VELTRIN_BIND

// Returns true for a row and false when the statement is done; any other code becomes an error
// carrying the connection's message.
Result<bool> Stmt::step() {
    if (bind_error_) return fail(AppError::database(*bind_error_));
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_));
}

// Steps until the statement completes and discards any rows, for INSERT, UPDATE and DELETE
// statements.
Status Stmt::run() {
    while (TRY(step())) {
    }
    return {};
}

// Rewinds the statement and drops its bindings and any held bind error, so it can be reused with
// fresh values.
Status Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    bind_error_.reset();
    return {};
}

std::int64_t Stmt::col_int(int i) const {
    return sqlite3_column_int64(st_, i);
}
double Stmt::col_double(int i) const {
    return sqlite3_column_double(st_, i);
}
// A NULL column gives an empty string. The length comes from sqlite3_column_bytes, read after the
// text, so embedded zero bytes are kept.
std::string Stmt::col_text(int i) const {
    auto p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i))
             : std::string();
}
bool Stmt::col_null(int i) const {
    return sqlite3_column_type(st_, i) == SQLITE_NULL;
}
// Tells NULL apart from an empty string, which col_text cannot.
std::optional<std::string> Stmt::col_opt_text(int i) const {
    if (col_null(i)) return std::nullopt;
    return col_text(i);
}
std::optional<std::int64_t> Stmt::col_opt_int(int i) const {
    if (col_null(i)) return std::nullopt;
    return col_int(i);
}

// ---- Db ----

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

// NOMUTEX turns off SQLite's per-connection locking, so one Db must not be used from two threads
// at once. The handle is wrapped before rc is checked, so a failed open still closes it. The busy
// timeout waits up to 5 seconds for another connection's lock before failing.
Result<Db> Db::open(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return fail(db_error(raw));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

Status Db::exec(const std::string& sql) {
    char* err = nullptr;
    // The message SQLite allocates for the error is copied and then released with sqlite3_free.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return fail(AppError::database(msg));
    }
    return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // Passing the byte length means the view does not need a terminating zero.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK)
        return fail(db_error(db_));
    return Stmt(db_, st);
}

std::int64_t Db::last_insert_id() const {
    return sqlite3_last_insert_rowid(db_);
}
int Db::changes() const {
    return sqlite3_changes(db_);
}
std::string Db::errmsg() const {
    return sqlite3_errmsg(db_);
}

// create_directories succeeds when the directory already exists, so only a real failure, such as a
// permission error, returns early.
Result<Db> open_store(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(AppError::io(
                fmt::format("create {}: {}", path.parent_path().string(), ec.message())));
    }
    auto db = TRY(Db::open(path));
    TRY_STATUS(db.exec(kSchemaBatch1));
    TRY_STATUS(db.exec(kSchemaBatch2));
    for (const char* m : kMigrations) (void)db.exec(m);
    return db;
}

// ---- activity ----

OJson to_json(const ActivityEntry& e) {
    OJson j;
    j["id"] = e.id;
    j["ts"] = e.ts;
    j["kind"] = e.kind;
    j["showId"] = or_null(e.show_id);
    j["message"] = e.message;
    return j;
}

// Failures are ignored, so logging never stops the caller. Each insert is followed by a trim that
// keeps only the newest kActivityCap rows by id.
void log_activity(Db& db, std::int64_t now, std::string_view kind,
                  std::optional<std::int64_t> show_id, std::string_view message) {
    if (auto st = db.prepare(
            "INSERT INTO activity (ts, kind, show_id, message) VALUES (?1, ?2, ?3, ?4)")) {
        (void)st->bind(1, now).bind(2, kind).bind(3, show_id).bind(4, message).run();
    }
    if (auto st = db.prepare("DELETE FROM activity WHERE id NOT IN (SELECT id FROM activity ORDER "
                             "BY id DESC LIMIT ?1)")) {
        (void)st->bind(1, kActivityCap).run();
    }
}

// Returns at most limit rows, newest first by id.
Result<std::vector<ActivityEntry>> list_activity(Db& db, int limit) {
    auto st = TRY(db.prepare(
        "SELECT id, ts, kind, show_id, message FROM activity ORDER BY id DESC LIMIT ?1"));
    st.bind(1, limit);
    std::vector<ActivityEntry> out;
    while (TRY(st.step())) {
        out.push_back(
            {st.col_int(0), st.col_int(1), st.col_text(2), st.col_opt_int(3), st.col_text(4)});
    }
    return out;
}

}  // namespace veltrin
