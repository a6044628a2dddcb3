#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <ward/core/db/connection.h>
#include <ward/core/db/sqlite_error.h>
#include <ward/testing/temp_dir.h>

namespace db_connection_test {

using namespace ward::core;
using namespace ward::core::db;

Connection open_memory()
{
    auto connection = Connection::open_in_memory();
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
}

// Extended codes (kept on) must still land in their primary class, and SQLite's generic error has none of its own.
TEST(SqliteError, extended_codes_count_by_their_primary_class)
{
    struct Case {
        int code;
        std::optional<SqliteErrorClass> expected;
    };
    Case const cases[] {
        { SQLITE_OK, std::nullopt },
        { SQLITE_DONE, std::nullopt },
        { SQLITE_CORRUPT, SqliteErrorClass::DatabaseCorrupt },
        { SQLITE_CORRUPT_INDEX, SqliteErrorClass::DatabaseCorrupt },
        { SQLITE_NOTADB, SqliteErrorClass::NotADatabase },
        { SQLITE_BUSY_SNAPSHOT, SqliteErrorClass::DatabaseBusy },
        { SQLITE_IOERR_SHORT_READ, SqliteErrorClass::IoFailure },
        { SQLITE_FULL, SqliteErrorClass::DiskFull },
        { SQLITE_CANTOPEN_ISDIR, SqliteErrorClass::CannotOpen },
        { SQLITE_CONSTRAINT_UNIQUE, SqliteErrorClass::ConstraintViolation },
        { SQLITE_RANGE, SqliteErrorClass::ParameterOutOfRange },
        { SQLITE_ERROR, SqliteErrorClass::Unknown },
    };
    for (auto const& c : cases)
        EXPECT_EQ(sqlite_error_class(c.code), c.expected) << c.code;
    EXPECT_TRUE(sqlite_error_to_core(SQLITE_FULL, "database or disk is full").has_cause(ErrorCause::DiskFull));
}

// A value that looks like SQL is stored as the value it is; the statement around it does not change.
TEST(Connection, bound_text_is_stored_as_a_value_never_as_sql)
{
    auto connection = open_memory();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (name TEXT);"));
    std::string_view const hostile = "x'); DROP TABLE t; --";
    auto inserted = connection.execute("INSERT INTO t (name) VALUES (?1)", { hostile });
    ASSERT_TRUE(inserted) << inserted.error().text();
    EXPECT_EQ(*inserted, 1u);

    auto select = connection.prepare("SELECT name FROM t");
    ASSERT_TRUE(select);
    ASSERT_EQ(select->step(), Step::Row);
    EXPECT_EQ(select->text(0), std::string { hostile });
}

TEST(Connection, a_parameter_count_that_does_not_match_fails_without_an_sqlite_code)
{
    auto connection = open_memory();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (a INTEGER, b INTEGER);"));
    for (auto params : { std::vector<Param> { std::int64_t { 1 } }, std::vector<Param> { std::int64_t { 1 }, std::int64_t { 2 }, nullptr } }) {
        auto statement = connection.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
        ASSERT_TRUE(statement);
        auto bound = params.size() == 1 ? statement->bind_all({ params[0] }) : statement->bind_all({ params[0], params[1], params[2] });
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind(), CoreErrorKind::MetricsDb);
        EXPECT_EQ(bound.error().db_code(), std::nullopt);
        EXPECT_EQ(bound.error().message(), fmt::format("the statement takes 2 parameters, but {} were given", params.size()));
    }
}

// The typed reads refuse what they cannot represent, naming the column; the numbers accept an integer.
TEST(Statement, typed_reads_refuse_other_storage_classes)
{
    auto connection = open_memory();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (v);"));
    struct Case {
        Param stored;
        bool int64_ok;
        bool optional_int64_ok;
        bool optional_double_ok;
        bool text_ok;
    };
    Case const cases[] {
        { std::int64_t { 7 }, true, true, true, false },
        { 2.5, false, false, true, false },
        { std::string_view { "abc" }, false, false, false, true },
        { nullptr, false, true, true, false },
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(connection.execute("DELETE FROM t"));
        ASSERT_TRUE(connection.execute("INSERT INTO t (v) VALUES (?1)", { c.stored }));
        auto select = connection.prepare("SELECT v FROM t");
        ASSERT_TRUE(select);
        ASSERT_EQ(select->step(), Step::Row);
        auto const index = c.stored.index();
        EXPECT_EQ(select->int64(0).has_value(), c.int64_ok) << index;
        EXPECT_EQ(select->optional_int64(0).has_value(), c.optional_int64_ok) << index;
        EXPECT_EQ(select->optional_double(0).has_value(), c.optional_double_ok) << index;
        EXPECT_EQ(select->text(0).has_value(), c.text_ok) << index;
    }
    auto select = connection.prepare("SELECT v FROM t");
    ASSERT_EQ(select->step(), Step::Row);
    auto refused = select->int64(0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "column 0 (v) holds null, not an integer");
    EXPECT_EQ(refused.error().db_code(), std::nullopt);
}

// The one-call read of a number gives what the separate calls give, for every storage class, and a REAL column's
// integer as the REAL that SQLite answers for it.
TEST(Statement, a_number_cell_reads_as_the_separate_column_calls_do)
{
    auto connection = open_memory();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (v, r REAL);"));
    ASSERT_TRUE(connection.execute_batch("INSERT INTO t VALUES (7, 7), (1152921504606846977, 1152921504606846977), (2.5, 2.5),"
                                         " ('abc', 'abc'), (x'00ff', x'00ff'), (NULL, NULL), (-0.0, -3);"));
    auto select = connection.prepare("SELECT v, r FROM t ORDER BY rowid");
    ASSERT_TRUE(select);
    int rows = 0;
    while (select->step() == Step::Row) {
        ++rows;
        for (int column : { 0, 1 }) {
            auto const cell = select->number_cell(column);
            auto const type = select->column_type(column);
            EXPECT_EQ(cell.type, type) << rows << "/" << column;
            bool const number = type == ColumnType::Integer || type == ColumnType::Real;
            EXPECT_EQ(cell.real, number ? select->column_double(column) : 0.0) << rows << "/" << column;
            EXPECT_EQ(cell.integer, type == ColumnType::Integer ? select->column_int64(column) : 0) << rows << "/" << column;
        }
    }
    EXPECT_EQ(rows, 7);
}

// A statement dropped halfway goes back to the cache reset, and two live statements of one text do not share
// a handle.
TEST(Connection, cached_statements_come_back_reset_and_are_never_shared_while_in_use)
{
    auto connection = open_memory();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
    constexpr std::string_view sql = "SELECT v FROM t ORDER BY v";
    {
        auto first = connection.prepare(sql);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->step(), Step::Row);
        auto second = connection.prepare(sql);
        ASSERT_TRUE(second);
        ASSERT_EQ(second->step(), Step::Row);
        EXPECT_EQ(second->column_int64(0), 1);
        ASSERT_EQ(first->step(), Step::Row);
        EXPECT_EQ(first->column_int64(0), 2);
    }
    auto again = connection.prepare(sql);
    ASSERT_EQ(again->step(), Step::Row);
    EXPECT_EQ(again->column_int64(0), 1);
}

TEST(Connection, a_file_in_a_missing_folder_fails_to_open_as_cannot_open)
{
    ward::testing::TempDir dir;
    auto connection = Connection::open(dir / "missing" / "x.db");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().db_code(), SqliteErrorClass::CannotOpen);
    EXPECT_EQ(connection.error().text(), "database error: unable to open database file");
}

// A database, its -wal and -shm files are the operator's alone whatever the umask, also a file an earlier build
// left readable to others; another user's file or a link in its place is left to SQLite.
TEST(Connection, the_database_and_its_wal_files_are_private_whatever_the_umask)
{
    ward::testing::TempDir dir;
    auto mode = [](std::filesystem::path const& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    auto const previous = ::umask(0);
    {
        auto connection = Connection::open(dir / "fresh.db");
        ASSERT_TRUE(connection) << connection.error().text();
        ASSERT_TRUE(enable_wal_journal(*connection, "test db"));
        ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
        for (char const* name : { "fresh.db", "fresh.db-wal", "fresh.db-shm" })
            EXPECT_EQ(mode(dir / name), 0600u) << name;
    }
    {
        auto seeded = Connection::open(dir / "older.db");
        ASSERT_TRUE(seeded && seeded->execute_batch("CREATE TABLE t (v INTEGER);"));
    }
    ASSERT_EQ(::chmod((dir / "older.db").c_str(), 0644), 0);
    {
        auto connection = Connection::open(dir / "older.db");
        ASSERT_TRUE(connection) << connection.error().text();
        ASSERT_TRUE(enable_wal_journal(*connection, "test db"));
        ASSERT_TRUE(connection->execute_batch("INSERT INTO t VALUES (1);"));
        for (char const* name : { "older.db", "older.db-wal", "older.db-shm" })
            EXPECT_EQ(mode(dir / name), 0600u) << name;
    }
    ::umask(previous);
}

// The busy time-out is how long a connection waits for another's lock; past it, the failure is classed busy.
TEST(Connection, a_lock_held_past_the_busy_timeout_fails_as_busy)
{
    ward::testing::TempDir dir;
    auto holder = Connection::open(dir / "x.db");
    auto waiter = Connection::open(dir / "x.db");
    ASSERT_TRUE(holder && waiter);
    ASSERT_TRUE(holder->execute_batch("CREATE TABLE t (v INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(waiter->set_busy_timeout(std::chrono::milliseconds { 20 }));
    auto written = waiter->execute("INSERT INTO t (v) VALUES (?1)", { std::int64_t { 2 } });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().db_code(), SqliteErrorClass::DatabaseBusy);
    ASSERT_TRUE(holder->execute_batch("COMMIT;"));
    EXPECT_TRUE(waiter->execute("INSERT INTO t (v) VALUES (?1)", { std::int64_t { 2 } }));
}

TEST(Checks, quick_check_passes_a_sound_database_and_wal_is_refused_in_memory)
{
    auto connection = open_memory();
    EXPECT_TRUE(run_quick_check(connection, "test db"));
    auto wal = enable_wal_journal(connection, "test db");
    ASSERT_FALSE(wal);
    EXPECT_EQ(wal.error().kind(), CoreErrorKind::Metrics);
    EXPECT_EQ(wal.error().text(), "database error: test db: WAL journaling was refused (journal_mode is \"memory\"); this is often a "
                                  "network or redirected folder that cannot support WAL");
}

TEST(Connection, pragma_update_answers_what_the_pragma_reports_and_refuses_other_words)
{
    ward::testing::TempDir dir;
    auto connection = Connection::open(dir / "x.db");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->pragma_update("journal_mode", std::string_view { "WAL" }).value(), std::optional<std::string> { "wal" });
    EXPECT_EQ(connection->pragma_update("user_version", std::int64_t { 3 }).value(), std::optional<std::string> {});
    EXPECT_FALSE(connection->pragma_update("journal_mode", std::string_view { "WAL; DROP TABLE t" }));
    EXPECT_FALSE(connection->pragma_update("user_version = 1; --", std::int64_t { 3 }));
}

} // namespace db_connection_test
