#pragma once
// The SQLite database: a thin RAII wrapper over one connection.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/error.h"

namespace veltrin {

class Db;

// A prepared statement with numbered parameters (1-based, as SQLite counts them).
class Stmt {
  public:
    Stmt() = default;
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();

    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, std::nullopt_t);
    template <typename T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, std::nullopt);
    }

    // true: a row is ready; false: done.
    Result<bool> step();
    // Runs to completion (for statements without rows).
    Status run();
    Status reset();

    std::int64_t col_int(int i) const;
    double col_double(int i) const;
    std::string col_text(int i) const;
    std::optional<std::string> col_opt_text(int i) const;
    std::optional<std::int64_t> col_opt_int(int i) const;
    bool col_null(int i) const;
    int column_count() const;

  private:
    friend class Db;
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    // A binding failure is kept and reported by the next step().
    std::optional<std::string> bind_error_;
};

class Db {
  public:
    Db() = default;
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Db& operator=(Db&& o) noexcept;
    ~Db();

    // Opens (creating if missing) read-write, no SQLite-internal mutex, extended result codes,
    // a 5000 ms busy time-out.
    static Result<Db> open(const std::filesystem::path& path);

    Status exec(const std::string& sql);
    Result<Stmt> prepare(std::string_view sql);
    std::int64_t last_insert_id() const;
    int changes() const;
    std::string errmsg() const;
    sqlite3* raw() const { return db_; }

  private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

namespace detail {
template <typename T>
concept Fallible = requires(const T& v) {
    { v.has_value() } -> std::convertible_to<bool>;
    v.error();
};
}  // namespace detail

// Runs f inside one transaction: committed when f succeeds, rolled back when it fails. A Status or
// Result fails when it holds an error (also when the commit does); any other return value, or
// none, is a success. Called while a transaction is open, f joins it and the outermost call
// decides. The caller holds the database lock.
template <typename F>
auto in_transaction(Db& db, F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (sqlite3_get_autocommit(db.raw()) == 0) return f();
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
        if constexpr (detail::Fallible<R>)
            return fail(std::move(begun).error());
        else
            return f();  // nothing to join: the statements commit one by one
    }
    auto rollback = [&] {
        if (sqlite3_get_autocommit(db.raw()) == 0) (void)db.exec("ROLLBACK");
    };
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            if (!db.exec("COMMIT")) rollback();
        } else {
            R result = f();
            if constexpr (detail::Fallible<R>) {
                if (!result) {
                    rollback();
                    return result;
                }
                if (auto c = db.exec("COMMIT"); !c) {
                    rollback();
                    return fail(std::move(c).error());
                }
            } else if (!db.exec("COMMIT")) {
                rollback();
            }
            return result;
        }
    } catch (...) {
        rollback();
        throw;
    }
}

}  // namespace veltrin
