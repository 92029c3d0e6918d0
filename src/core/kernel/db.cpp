/*
 * Wraps one SQLite connection and its prepared statements in owning handles and turns SQLite
 * failures into AppError values, reporting a full disk in its own words. Db::open makes the
 * connection and prepare hands out a Stmt tied to it. A Stmt's binding failures are held until
 * step, run steps until no rows remain, and reset makes the statement ready to be bound and run
 * again.
 */
#include "core/kernel/db.h"

#include <fmt/format.h>

#include <cerrno>

namespace veltrin {

namespace {

// The failure of the last call on `db`, with SQLite's text. A full disk reads "database or disk
// is full" from SQLite, or "disk I/O error" when growing a journal or the shared-memory file
// failed for want of space: both say that the disk is full.
AppError db_error(sqlite3* db, const char* message) {
    const int code = sqlite3_extended_errcode(db);
    // The low byte is the primary code: an extended code such as an I/O write error masks to
    // SQLITE_IOERR, and the errno check then tells a full disk from other I/O faults.
    if ((code & 0xff) == SQLITE_FULL ||
        ((code & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC)) {
        // The name may be null or empty for a temporary or in-memory database, hence the plain
        // text.
        const char* file = sqlite3_db_filename(db, "main");
        return AppError::database(file && *file
                                      ? fmt::format("the disk is full (no space left for {})", file)
                                      : std::string("the disk is full"));
    }
    return AppError::database(message);
}

AppError db_error(sqlite3* db) {
    // A null handle means SQLite could not even allocate the connection.
    if (!db) return AppError::database("out of memory");
    return db_error(db, sqlite3_errmsg(db));
}

}  // namespace

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // The statement held now is finalized before the other one is taken over, and nulling
        // o.st_ stops o's destructor from finalizing it too.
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

// Only the first failing bind is kept, so later binds cannot hide the original cause.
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
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this
    // call.
    VELTRIN_BIND(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int i, std::nullopt_t) {
    VELTRIN_BIND(sqlite3_bind_null(st_, i));
    return *this;
}
#undef VELTRIN_BIND

Result<bool> Stmt::step() {
    // A failed bind stops the statement before it runs at all.
    if (bind_error_) return fail(AppError::database(*bind_error_));
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_));
}

Status Stmt::run() {
    // Any rows are thrown away, and an error leaves through TRY.
    while (TRY(step())) {
    }
    return {};
}

Status Stmt::reset() {
    // Parameters go back to NULL and the held bind error is dropped, so the next execution starts
    // clean.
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
std::string Stmt::col_text(int i) const {
    auto p = sqlite3_column_text(st_, i);
    // Text is fetched before its byte count, and the count keeps embedded NUL bytes; a NULL column
    // gives an empty string.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i))
             : std::string();
}
int Stmt::column_count() const {
    return sqlite3_column_count(st_);
}
bool Stmt::col_null(int i) const {
    return sqlite3_column_type(st_, i) == SQLITE_NULL;
}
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
        // The connection held now is closed before the other one is taken over.
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

Result<Db> Db::open(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    // SQLite takes UTF-8 names on every system.
    const std::u8string name = path.u8string();
    int rc = sqlite3_open_v2(
        reinterpret_cast<const char*>(name.c_str()), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    // The handle is wrapped even on failure, because SQLite may return one that still has to be
    // closed; the destructor does that.
    Db db(raw);
    if (rc != SQLITE_OK) return fail(db_error(raw));
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to 5000 ms for another connection's lock before reporting busy.
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

Status Db::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The message is copied before sqlite3_free releases SQLite's buffer.
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return fail(db_error(db_, msg.c_str()));
    }
    return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // Passing the length means the text need not end in NUL; only the first statement in it is
    // prepared.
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

}  // namespace veltrin
