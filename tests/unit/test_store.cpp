#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "core/kernel/activity.h"
#include "core/kernel/db.h"
#include "support/app_fixture.h"
#include "support/testutil.h"

using namespace veltrin;

namespace {

// Names of one object type, skipping SQLite's own sqlite_ objects so that only declared tables and
// indexes are compared; step() yields true while a row is ready.
std::set<std::string> names_of(Db& db, const char* type) {
    std::set<std::string> out;
    auto st =
        db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    st->bind(1, type);
    while (*st->step()) out.insert(st->col_text(0));
    return out;
}

std::set<std::string> columns_of(Db& db, const std::string& table) {
    std::set<std::string> out;
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
    st->bind(1, table);
    while (*st->step()) out.insert(st->col_text(0));
    return out;
}

// The full schema SQL ordered by name, so that two reads of an unchanged schema give equal text.
std::string schema_text(Db& db) {
    std::string s;
    auto st = db.prepare("SELECT sql FROM sqlite_master ORDER BY name");
    while (*st->step()) s += st->col_text(0) + ";\n";
    return s;
}

}  // namespace

TEST(Store, FreshDatabaseHasEveryTableAndIndex) {
    veltrin::test::TempDir dir;
    // The nested folder does not exist, so opening must create it.
    auto db = veltrin::test::open_test_db(dir.path() / "nested" / "veltrin.db");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(
        names_of(*db, "table"),
        (std::set<std::string>{"shows", "episodes", "activity", "briefs", "grab_ledger",
                               "brief_memory", "proposals", "chat_messages", "conversations",
                               "schema_versions"}));
    EXPECT_EQ(
        names_of(*db, "index"),
        (std::set<std::string>{"idx_episodes_show", "idx_episodes_show_state", "idx_ledger_hash",
                               "idx_ledger_key", "idx_ledger_state", "idx_proposals_key",
                               "idx_chat_conversation"}));
    EXPECT_TRUE(columns_of(*db, "episodes").count("last_searched_at"));
    for (const char* column : {"source", "episode_ids", "proposal_id"})
        EXPECT_TRUE(columns_of(*db, "grab_ledger").count(column)) << column;
    EXPECT_TRUE(columns_of(*db, "shows").count("search_alias"));
    EXPECT_TRUE(columns_of(*db, "shows").count("alias_status"));
    // The journal mode reads back as WAL.
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->col_text(0), "wal");
}

TEST(Store, OlderDatabaseGainsMigratedColumnsAndKeepsRows) {
    veltrin::test::TempDir dir;
    auto path = dir.path() / "veltrin.db";
    {
        // Opened with Db::open, so the older layout below is created without the later columns and
        // indexes.
        auto db = Db::open(path);
        ASSERT_TRUE(db->exec(R"sql(
            CREATE TABLE shows (tvmaze_id INTEGER PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL,
                poster_url TEXT, premiered TEXT, ended TEXT, network TEXT, imdb_id TEXT,
                followed_at INTEGER NOT NULL, refreshed_at INTEGER NOT NULL DEFAULT 0, quality_json TEXT,
                save_path_override TEXT, backfill INTEGER NOT NULL DEFAULT 1);
            CREATE TABLE episodes (tvmaze_ep_id INTEGER PRIMARY KEY,
                show_id INTEGER NOT NULL REFERENCES shows(tvmaze_id) ON DELETE CASCADE,
                season INTEGER NOT NULL, number INTEGER NOT NULL, title TEXT, airstamp TEXT,
                state TEXT NOT NULL DEFAULT 'upcoming', grabbed_title TEXT, grabbed_at INTEGER);
            INSERT INTO shows (tvmaze_id, name, status, followed_at) VALUES (82, 'Old Show', 'Running', 1);
            INSERT INTO episodes (tvmaze_ep_id, show_id, season, number, state) VALUES (1, 82, 1, 1, 'wanted');
        )sql"));
    }
    std::string first_schema;
    {
        auto db = veltrin::test::open_test_db(path);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_TRUE(columns_of(*db, "episodes").count("last_searched_at"));
        EXPECT_TRUE(columns_of(*db, "shows").count("alias_status"));
        auto st = db->prepare(
            "SELECT s.name, e.state, e.last_searched_at FROM shows s JOIN episodes e ON e.show_id "
            "= s.tvmaze_id");
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->col_text(0), "Old Show");
        EXPECT_EQ(st->col_text(1), "wanted");
        // The migrated column reads 0 for a row that existed before it.
        EXPECT_EQ(st->col_int(2), 0);
        first_schema = schema_text(*db);
    }
    // A third open must leave the schema text as it was, so migration runs only once.
    auto again = veltrin::test::open_test_db(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(schema_text(*again), first_schema);
}

TEST(Store, UnopenableDatabaseIsADatabaseError) {
    veltrin::test::TempDir dir;
    // A directory at the database path makes the open fail.
    std::filesystem::create_directory(dir.path() / "veltrin.db");
    auto db = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    ASSERT_FALSE(db);
    // rfind from position 0 returning 0 checks that the message starts with the prefix.
    EXPECT_EQ(db.error().message().rfind("database error: ", 0), 0u) << db.error().message();
}

// A database that cannot grow (here held at its size by max_page_count, as a full disk holds it)
// says that the disk is full, through a prepared statement and through exec alike.
TEST(Store, NoRoomToGrowSaysTheDiskIsFull) {
    veltrin::test::TempDir dir;
    const auto path = dir.path() / "veltrin.db";
    auto db = veltrin::test::open_test_db(path);
    ASSERT_TRUE(db) << db.error().message();
    auto pages = db->prepare("PRAGMA page_count");
    ASSERT_TRUE(*pages->step());
    // Capping max_page_count at the current page count means any write needing a new page fails as
    // if the disk were full.
    ASSERT_TRUE(db->exec(fmt::format("PRAGMA max_page_count = {}", pages->col_int(0))));
    // 64 KiB, more than fits in the free room of the pages the database already has.
    const std::string big(64 << 10, 'x');
    const std::string want =
        fmt::format("database error: the disk is full (no space left for {})", path.string());

    auto st = db->prepare("INSERT INTO activity (ts, kind, message) VALUES (1, 'test', ?1)");
    ASSERT_TRUE(st) << st.error().message();
    st->bind(1, big);
    auto ran = st->run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), want);

    // The same failure through exec, with the text inlined, must give the same message.
    auto exec =
        db->exec("INSERT INTO activity (ts, kind, message) VALUES (2, 'test', '" + big + "')");
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().message(), want);
}

TEST(Store, ConstraintsCascadeAndPartialUniqueIndex) {
    veltrin::test::TempDir dir;
    auto db = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "INSERT INTO shows (tvmaze_id, name, status, followed_at) VALUES (1, 'S', 'Running', 0);"
        "INSERT INTO episodes (tvmaze_ep_id, show_id, season, number) VALUES (10, 1, 1, 1);"));
    // The activity row refers to show 1 before the show is deleted.
    log_activity(*db, 5, "follow", 1, "Following S (2020)");
    // Deleting the show cascades to its episode, but the activity row stays and still holds
    // show_id 1.
    ASSERT_TRUE(db->exec("DELETE FROM shows WHERE tvmaze_id = 1"));
    auto eps = db->prepare("SELECT count(*) FROM episodes");
    ASSERT_TRUE(*eps->step());
    EXPECT_EQ(eps->col_int(0), 0);
    auto acts = list_activity(*db, 10);
    ASSERT_EQ(acts->size(), 1u);
    EXPECT_EQ((*acts)[0].show_id, 1);

    // Each insert uses the same content_key and changes only the status.
    auto insert = [&](const char* status) {
        auto st = db->prepare(
            "INSERT INTO proposals (content_key, result_json, status, first_seen, last_seen) "
            "VALUES ('item:x', '{}', ?1, 0, 0)");
        st->bind(1, status);
        return st->run();
    };
    // dismissed then pending succeed, a second pending is refused, and approved succeeds again, so
    // the unique index covers pending rows but not dismissed or approved ones.
    ASSERT_TRUE(insert("dismissed"));
    ASSERT_TRUE(insert("pending"));
    auto dup = insert("pending");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message().rfind("database error: UNIQUE constraint failed", 0), 0u)
        << dup.error().message();
    ASSERT_TRUE(insert("approved"));
}

// 501 entries go into a log capped at 500 and listed newest first, so entry 1 is dropped.
TEST(Activity, CappedAt500NewestFirst) {
    veltrin::test::TempDir dir;
    auto db = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    ASSERT_TRUE(db);
    EXPECT_TRUE(list_activity(*db, 100)->empty());
    for (int i = 1; i <= 501; ++i)
        log_activity(*db, 1000 + i, "agent", std::nullopt, "entry " + std::to_string(i));
    auto all = list_activity(*db, 1000);
    ASSERT_EQ(all->size(), 500u);
    EXPECT_EQ(all->front().message, "entry 501");
    EXPECT_EQ(all->back().message, "entry 2");
    auto newest = list_activity(*db, 100);
    ASSERT_EQ(newest->size(), 100u);
    EXPECT_EQ((*newest)[0].ts, 1501);
    // The newest 100 run from entry 501 down, so index 99 is 501 − 99 = 402.
    EXPECT_EQ((*newest)[99].message, "entry 402");
    // A nullopt show id is written as JSON null.
    EXPECT_EQ(to_json((*newest)[0]).dump(),
              R"({"id":501,"ts":1501,"kind":"agent","showId":null,"message":"entry 501"})");
}

TEST(Activity, LoggingNeverFailsItsCaller) {
    veltrin::test::TempDir dir;
    auto db = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    // Dropping the table makes every activity write fail.
    ASSERT_TRUE(db->exec("DROP TABLE activity"));
    log_activity(*db, 1, "error", std::nullopt, "lost");  // must not throw or crash
    auto r = list_activity(*db, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database error: no such table: activity");
}

TEST(Stmt, BoundParametersNeverBecomeSql) {
    veltrin::test::TempDir dir;
    auto db = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    // The text holds a quote and a DROP statement; bound as a parameter it is stored as text, and
    // the activity table survives.
    std::string hostile = "x'); DROP TABLE activity; --";
    log_activity(*db, 1, "agent", std::nullopt, hostile);
    auto r = list_activity(*db, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].message, hostile);
}

// One transaction helper with one meaning: what succeeds is committed, what fails is rolled back
// whole, and a call inside an open transaction joins it.
TEST(Store, TransactionsCommitOnSuccessRollBackOnFailureAndNest) {
    veltrin::test::TempDir dir;
    auto opened = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    ASSERT_TRUE(opened);
    Db& db = *opened;
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    auto rows = [&] {
        auto st = db.prepare("SELECT group_concat(v, ',') FROM t");
        EXPECT_TRUE(*st->step());
        // group_concat over an empty table gives NULL, read here as an empty string.
        return st->col_null(0) ? std::string() : st->col_text(0);
    };
    auto insert = [&](int v) -> Status {
        return db.exec("INSERT INTO t VALUES (" + std::to_string(v) + ")");
    };
    // Writes one row and then fails, so a rollback must remove that row.
    auto failing = [&](int v) -> Status {
        TRY_STATUS(insert(v));
        return veltrin::fail(AppError::other("halfway"));
    };

    EXPECT_TRUE(in_transaction(db, [&] { return insert(1); }));
    auto failed = in_transaction(db, [&] { return failing(2); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "halfway");
    EXPECT_EQ(rows(), "1");  // the write before the failure is gone
    // A Result holding an error rolls back too; other return types always commit.
    auto result = in_transaction(db, [&]() -> Result<int> {
        TRY_STATUS(insert(3));
        return veltrin::fail(AppError::other("no"));
    });
    EXPECT_FALSE(result);
    // An int result always commits, and its value is passed back unchanged.
    EXPECT_EQ(in_transaction(db, [&] { return insert(4) ? 7 : 0; }), 7);
    // A void callback commits too.
    in_transaction(db, [&] { (void)insert(5); });
    EXPECT_EQ(rows(), "1,4,5");
    // Nested: the inner call joins, so the outer failure takes the inner write with it...
    (void)in_transaction(db, [&]() -> Status {
        // The inner call joins the outer transaction, so the outer failure also removes row 6.
        TRY_STATUS(in_transaction(db, [&] { return insert(6); }));
        return veltrin::fail(AppError::other("outer"));
    });
    EXPECT_EQ(rows(), "1,4,5");
    // ...and an inner failure that the outer call handles leaves the outer one to decide.
    EXPECT_TRUE(in_transaction(db, [&]() -> Status {
        (void)in_transaction(db, [&] { return failing(7); });
        return insert(8);
    }));
    // Row 7 stays although its inner call failed: a joined call does not roll back, and the outer
    // success commits it with 8.
    EXPECT_EQ(rows(), "1,4,5,7,8");
    // A nonzero autocommit flag means no transaction is left open.
    EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0);  // nothing left open
    // An exception rolls back and goes on.
    EXPECT_THROW(in_transaction(db,
                                [&]() -> Status {
                                    (void)insert(9);
                                    // Thrown after row 9 is written; the rollback removes it, and
                                    // the exception still reaches the caller.
                                    throw std::runtime_error("boom");
                                }),
                 std::runtime_error);
    EXPECT_EQ(rows(), "1,4,5,7,8");
    EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0);
}
