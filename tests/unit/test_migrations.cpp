/*
 * Checks that the migration runner turns databases built from earlier builds' SQL fixtures into
 * exactly the schema a new database gets, keeps their rows, and changes nothing on a second start.
 * It also checks that a failing step is rolled back and that a gap in step numbers is refused.
 * `schema_of` and `rows_of` turn a whole database into text, so entire states are compared as
 * single strings. `make_from_fixtures` builds the old file with a plain `Db::open`, which runs no
 * migrations. `open_test_db` is the upgrading open, and `fresh_schema` gives the target by using
 * it on an empty file.
 */
#include <gtest/gtest.h>

#include "core/kernel/migrate.h"
#include "support/app_fixture.h"
#include "support/testutil.h"

using namespace veltrin;
using veltrin::test::TempDir;

namespace {

// Fixtures are found from the source root, so the tests do not depend on the working directory.
const std::filesystem::path kFixtures =
    std::filesystem::path(VELTRIN_SOURCE_DIR) / "tests" / "fixtures";

// Every schema object except the record of module versions, in a stable order.
std::string schema_of(Db& db) {
    // Each object becomes two lines: "type name tbl_name", then its SQL. Because of ORDER BY type,
    // every "index" entry comes before every "table" entry, which is why a new index can be
    // inserted at the very front of the expected text.
    std::string s;
    auto st = db.prepare(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE tbl_name != 'schema_versions' "
        "ORDER BY type, name");
    // Automatic indexes have no SQL in sqlite_master, so they print an empty second line rather
    // than failing.
    while (*st->step())
        s += st->col_text(0) + " " + st->col_text(1) + " " + st->col_text(2) + "\n" +
             st->col_opt_text(3).value_or("") + "\n";
    return s;
}

// Every row of every table (the record of versions included), as text.
std::string rows_of(Db& db) {
    std::vector<std::string> names;
    // Table names are collected first and each table is queried afterwards.
    auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (*tables->step()) names.push_back(tables->col_text(0));
    std::string s;
    for (const auto& t : names) {
        // The name is quoted as an identifier, so a table named like a keyword still reads.
        auto st = db.prepare("SELECT * FROM \"" + t + "\"");
        s += "[" + t + "]\n";
        while (*st->step()) {
            // Every value is followed by "|", so a row of three values reads "a|b|c|" and SQL NULL
            // reads "NULL". The ledger check below relies on each row ending in "|\n".
            for (int i = 0; i < st->column_count(); ++i)
                s += st->col_opt_text(i).value_or("NULL") + "|";
            s += "\n";
        }
    }
    return s;
}

std::string fresh_schema() {
    // A new temporary directory each call gives an empty file, so the result is the schema the
    // full migration produces from nothing.
    TempDir dir;
    auto db = veltrin::test::open_test_db(dir.path() / "veltrin.db");
    // On a failed open this reports the error and returns "", so the caller's comparison fails
    // instead of crashing.
    EXPECT_TRUE(db) << db.error().message();
    return db ? schema_of(*db) : "";
}

// A database file made by running the fixtures' SQL texts in order.
void make_from_fixtures(const std::filesystem::path& db_path,
                        const std::vector<std::string>& fixtures) {
    // This plain open runs no migrations, so the file holds only what the fixtures create.
    auto db = Db::open(db_path);
    ASSERT_TRUE(db);
    for (const auto& f : fixtures) {
        // Each fixture is run as one SQL text, in list order. An ASSERT here leaves only this
        // helper, not the calling test.
        auto s = db->exec(veltrin::test::read_text(kFixtures / f));
        ASSERT_TRUE(s) << f << ": " << s.error().message();
    }
}

// The database as the build before per-module versions left it, and as builds before the three
// added columns left it.
const std::vector<std::string> kPreviousBuild = {"db_before_columns.sql", "db_added_columns.sql"};
// A database older still, without the columns the second fixture adds.
const std::vector<std::string> kBeforeColumns = {"db_before_columns.sql"};

}  // namespace

// The expected schema is built by editing the previous build's schema text in place. Each
// ASSERT_NE makes sure the text being edited is still present, since a replace at npos would
// throw.
TEST(Migrations, FreshSchemaIsThePreviousBuildsWithTheIndexesAndColumnsAddedSince) {
    TempDir dir;
    make_from_fixtures(dir.path() / "old.db", kPreviousBuild);
    auto old = Db::open(dir.path() / "old.db");
    ASSERT_TRUE(old);
    // The one change since: the episodes are indexed by show and state, no longer by state alone.
    const std::string by_state =
        "index idx_episodes_state episodes\nCREATE INDEX idx_episodes_state ON episodes(state)\n";
    const std::string by_show_and_state =
        "index idx_episodes_show_state episodes\nCREATE INDEX idx_episodes_show_state ON "
        "episodes(show_id, state, airstamp)\n";
    std::string expected = schema_of(*old);
    auto at = expected.find(by_state);
    ASSERT_NE(at, std::string::npos) << expected;
    // Only the first occurrence is swapped. The old state-only index vanishes and the
    // show-state-airstamp one takes its place, which keeps the name order because "show_state"
    // sorts after "state".
    expected.replace(at, by_state.size(), by_show_and_state);
    // The grab ledger records every road's grabs: who sent it and what a grab cut short needs to
    // be settled, indexed by hash and state.
    const std::string ledger_end = "    ts INTEGER NOT NULL\n)\n";
    // This matches the end of the grab_ledger CREATE TABLE text. The replacement has the form
    // SQLite leaves after ALTER TABLE ADD COLUMN: ", col TYPE" is appended just before the closing
    // parenthesis.
    at = expected.find(ledger_end);
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, ledger_end.size(),
                     "    ts INTEGER NOT NULL\n, source TEXT, episode_ids TEXT, proposal_id "
                     "INTEGER, indexer TEXT)\n");
    const std::string key_index =
        "index idx_ledger_key grab_ledger\nCREATE INDEX idx_ledger_key ON "
        "grab_ledger(content_key)\n";
    at = expected.find(key_index);
    ASSERT_NE(at, std::string::npos) << expected;
    // The two new indexes surround the existing key index. That keeps ORDER BY name order:
    // idx_ledger_hash, idx_ledger_key, idx_ledger_state.
    expected.replace(at, key_index.size(),
                     "index idx_ledger_hash grab_ledger\nCREATE INDEX idx_ledger_hash ON "
                     "grab_ledger(info_hash)\n" +
                         key_index +
                         "index idx_ledger_state grab_ledger\nCREATE INDEX idx_ledger_state ON "
                         "grab_ledger(state)\n");
    // Each follow records what it watches for.
    const std::string shows_end = ", search_alias TEXT, alias_status TEXT)\n";
    at = expected.find(shows_end);
    ASSERT_NE(at, std::string::npos) << expected;
    // The shows table's own text ends with the alias columns, and the two monitor columns are
    // appended after them.
    expected.replace(at, shows_end.size(),
                     ", search_alias TEXT, alias_status TEXT, monitor TEXT, monitor_season "
                     "INTEGER)\n");
    // The chat keeps several conversations, and a search step's release cards.
    expected.insert(0, "index idx_chat_conversation chat_messages\nCREATE INDEX "
                       "idx_chat_conversation ON chat_messages(conversation_id, id)\n");
    const std::string chat_end = "    tool_payload TEXT\n)\n";
    // The conversations table is placed directly after chat_messages' entry, which assumes no
    // other table's name sorts between "chat_messages" and "conversations".
    at = expected.find(chat_end);
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, chat_end.size(),
                     "    tool_payload TEXT\n, conversation_id INTEGER, tool_cards TEXT)\n"
                     "table conversations conversations\nCREATE TABLE conversations (\n"
                     "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    title TEXT NOT NULL,\n"
                     "    created_at INTEGER NOT NULL,\n    updated_at INTEGER NOT NULL\n)\n");
    // Both sides are whole-schema texts, so any extra, missing or reordered object fails the
    // comparison.
    EXPECT_EQ(fresh_schema(), expected);
}

TEST(Migrations, EarlierDatabasesUpgradeWithRowsIntactAndASecondStartChangesNothing) {
    // Each run starts from one of two earlier states. The trace names the last fixture, so a
    // failure shows which run it came from.
    for (const auto& fixtures : {kPreviousBuild, kBeforeColumns}) {
        SCOPED_TRACE(fixtures.back());
        TempDir dir;
        const auto path = dir.path() / "veltrin.db";
        make_from_fixtures(path, fixtures);
        std::string rows_before;
        {
            // Rows are captured with a plain open before anything is migrated.
            auto db = Db::open(path);
            rows_before = rows_of(*db);
        }
        std::string after_first, rows_after;
        {
            // This is the upgrading open, and it must succeed from either starting state.
            auto db = veltrin::test::open_test_db(path);
            ASSERT_TRUE(db) << db.error().message();
            // Both starting states must end at the same schema a new database gets.
            EXPECT_EQ(schema_of(*db), fresh_schema());
            // The fixtures hold one show with one episode, and only the first joined row is
            // checked.
            auto st = db->prepare(
                "SELECT s.name, e.title, e.state, e.last_searched_at, s.search_alias, s.monitor, "
                "s.monitor_season FROM shows s JOIN episodes e ON e.show_id = s.tvmaze_id");
            ASSERT_TRUE(*st->step());
            EXPECT_EQ(st->col_text(0), "Old Show");
            EXPECT_EQ(st->col_text(1), "Pilot");
            EXPECT_EQ(st->col_text(2), "wanted");
            EXPECT_EQ(st->col_int(3), 0);
            EXPECT_TRUE(st->col_null(4));
            // A follow made before the choices watches every episode, as it did.
            EXPECT_EQ(st->col_text(5), "all");
            EXPECT_TRUE(st->col_null(6));
            // Each of these tables holds exactly one row after the upgrade, in both runs.
            for (const char* table :
                 {"activity", "grab_ledger", "briefs", "proposals", "chat_messages"}) {
                auto n = db->prepare(std::string("SELECT count(*) FROM ") + table);
                ASSERT_TRUE(*n->step());
                EXPECT_EQ(n->col_int(0), 1) << table;
            }
            // The same module versions are expected from both fixtures, so the recorded versions
            // do not depend on the starting point.
            for (auto [module, version] : {std::pair{"kernel", 1},
                                           {"search", 0},
                                           {"downloads", 3},
                                           {"tv", 6},
                                           {"agent", 2}}) {
                auto v = module_version(*db, module);
                ASSERT_TRUE(v);
                EXPECT_EQ(*v, version) << module;
            }
            rows_after = rows_of(*db);
            // Schema and rows are kept together, so the second start is checked against both at
            // once.
            after_first = schema_of(*db) + rows_after;
        }
        // Tables whose columns did not change hold exactly the rows the earlier build wrote.
        auto section = [](const std::string& all, const std::string& table) {
            auto a = all.find("[" + table + "]");
            return a == std::string::npos ? std::string() : all.substr(a, all.find('[', a + 1) - a);
        };
        for (const char* table : {"activity", "briefs", "proposals", "brief_memory"})
            EXPECT_EQ(section(rows_after, table), section(rows_before, table)) << table;
        // The chat kept so far is the first conversation, named by its first message.
        {
            // A plain open reads the upgraded file as it was left by the first start.
            auto db = Db::open(path);
            auto st = db->prepare(
                "SELECT c.id, c.title, c.created_at, c.updated_at, m.conversation_id, m.content "
                "FROM conversations c JOIN chat_messages m ON m.conversation_id = c.id");
            ASSERT_TRUE(*st->step());
            EXPECT_EQ(st->col_text(1), "hello");
            EXPECT_EQ(st->col_int(2), 1700000005);
            EXPECT_EQ(st->col_int(3), 1700000005);
            EXPECT_EQ(st->col_int(4), st->col_int(0));
            EXPECT_EQ(st->col_text(5), "hello");
            EXPECT_FALSE(*st->step());
        }
        // The ledger's rows stay as they were, with no source, episodes, proposal or indexer.
        std::string ledger = section(rows_before, "grab_ledger");
        // Each row end "|\n" gets four NULL columns appended. The inserted text
        // "|NULL|NULL|NULL|NULL|\n" is 22 bytes, so the search resumes just past it and never
        // matches its own "|\n". The "[grab_ledger]" header line has no "|\n" and is left alone.
        for (std::size_t at = 0; (at = ledger.find("|\n", at)) != std::string::npos; at += 22)
            ledger.replace(at, 2, "|NULL|NULL|NULL|NULL|\n");
        EXPECT_EQ(section(rows_after, "grab_ledger"), ledger);
        // A second start with the upgrading open must leave schema and rows exactly as the first
        // start did.
        auto again = veltrin::test::open_test_db(path);
        ASSERT_TRUE(again);
        EXPECT_EQ(schema_of(*again) + rows_of(*again), after_first);
    }
}

// Step 2 creates a table and then fails. This checks that its table does not survive and that the
// version stays at 1, and then that a corrected step 2 runs on the next open.
TEST(Migrations, AFailingStepIsRolledBackAndTheVersionStays) {
    TempDir dir;
    const auto path = dir.path() / "veltrin.db";
    Module m;
    m.name = "notes";
    m.migrations = {
        sql_migration(1, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"),
        sql_migration(2, "CREATE TABLE tags (name TEXT); INSERT INTO missing VALUES (1)")};
    // Only the notes module is given, so its error is the one reported. The message names the
    // module, the target version and the database error.
    auto failed = open_database(path, {m});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "upgrading the notes tables to version 2: database error: no such table: missing");

    // Step 1 stays as it was. Because the recorded version is 1, only the corrected step 2 is
    // still due.
    m.migrations[1] = sql_migration(2, "CREATE TABLE tags (name TEXT)");
    {
        auto db = Db::open(path);
        ASSERT_TRUE(db);
        EXPECT_EQ(*module_version(*db, "notes"), 1);
        auto tags = db->prepare("SELECT 1 FROM sqlite_master WHERE name = 'tags'");
        // The "tags" table from the failed step must be gone, which shows the whole step was
        // undone, not just its failing statement.
        EXPECT_FALSE(*tags->step()) << "the failed step left a table behind";
    }
    auto db = open_database(path, {m});
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(*module_version(*db, "notes"), 2);
}

TEST(Migrations, StepsOutOfOrderAreRefused) {
    TempDir dir;
    Module m;
    m.name = "notes";
    // Versions 1 and 3 with no 2: a gap is refused as out of order, and the database is not
    // opened.
    m.migrations = {sql_migration(1, "CREATE TABLE a (x)"), sql_migration(3, "CREATE TABLE b (x)")};
    auto db = open_database(dir.path() / "veltrin.db", {m});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "module notes lists migration 3 out of order");
}
