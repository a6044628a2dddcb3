/*
 * Runs the metrics store on real SQLite files to pin down when it may write to them. A new file is
 * set up during the open, while an existing one stays pending until check_metrics_store passes. A
 * check that finds damage raises a flag, and writes are refused from then on. The order is the
 * same throughout: prepare the file, open the store, check it, write, and read the result back
 * through the store's own writer connection.
 */
#include "metrics_test_support.h"

#include <fstream>
#include <sstream>
#include <ward/testing/files.h>

namespace metrics_store_test {

using namespace metrics_test_support;
using namespace ward::core;
using namespace ward::core::metrics;

InstanceId const instance = *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");

MetricPoint point_at(std::int64_t ts, std::optional<std::uint32_t> players = {})
{
    MetricPoint point;
    point.ts_ms = ts;
    point.players = players;
    return point;
}

// Reads in binary mode so two snapshots can be compared byte for byte. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string file_bytes(std::filesystem::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// An existing file holding only a table of someone else's, made before this program ever saw it.
void make_foreign_file(std::filesystem::path const& path, std::string_view version_text = {}, bool with_meta = false)
{
    auto connection = db::Connection::open(path);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE other (v INTEGER);"));
    // Without with_meta the version text is ignored. It is bound as a parameter, so odd values
    // such as " 1" or "+" reach the table exactly as written.
    if (with_meta) {
        ASSERT_TRUE(connection->execute_batch("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
        ASSERT_TRUE(connection->execute("INSERT INTO meta (key, value) VALUES ('schema_version', ?1)", { version_text }));
    }
}

TEST(MetricsStore, a_new_file_gets_wal_incremental_vacuum_the_schema_and_version_1)
{
    MetricsDir dir;
    auto store = dir.open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->init_pending());
    EXPECT_EQ(writer_answer(*store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(writer_answer(*store, "PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(writer_answer(*store, "PRAGMA synchronous"), "1"); // NORMAL
    EXPECT_EQ(writer_answer(*store, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    // Two tables and one index make 3; sqlite_master lists indexes beside tables.
    EXPECT_EQ(writer_answer(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('metrics', 'meta', 'idx_metrics_instance_ts')"), "3");
    EXPECT_TRUE(check_metrics_store(*store));
    EXPECT_EQ(insert_metric_sample(*store, instance, point_at(now_ms, 2)), InsertOutcome::Written);
}

TEST(MetricsStore, stored_versions_open_or_are_refused_by_their_text)
{
    // An empty refusal means the open must succeed; otherwise it holds the whole error text.
    struct Case {
        std::string_view stored;
        std::optional<std::string_view> refusal;
    };
    // The text is read as an unsigned 32-bit number with an optional plus sign. 4294967295 is the
    // largest that fits and is refused as newer, while 4294967296 overflows and is refused as
    // unreadable. A lone sign, a minus or a leading space is unreadable too, and 0 opens just as 1
    // does.
    Case const cases[] {
        { "1", std::nullopt },
        { "+1", std::nullopt },
        { "0", std::nullopt },
        { "2", "database error: metrics db schema_version 2 is newer than this build supports (expected 1)" },
        { "4294967295", "database error: metrics db schema_version 4294967295 is newer than this build supports (expected 1)" },
        { "", "database error: metrics db: unreadable schema_version " },
        { "abc", "database error: metrics db: unreadable schema_version abc" },
        { "+", "database error: metrics db: unreadable schema_version +" },
        { "-1", "database error: metrics db: unreadable schema_version -1" },
        { " 1", "database error: metrics db: unreadable schema_version  1" },
        { "4294967296", "database error: metrics db: unreadable schema_version 4294967296" },
    };
    for (auto const& c : cases) {
        MetricsDir dir;
        make_foreign_file(dir.file(), c.stored, true);
        // Taken after the helper has built the file and before the store sees it, so any
        // difference later comes from the refused open.
        auto const before = file_bytes(dir.file());
        auto store = open_metrics_store(dir.dir.path, dir.clock);
        if (!c.refusal) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a store that did open.
            EXPECT_TRUE(store) << c.stored << ": " << store.error().text();
            continue;
        }
        ASSERT_FALSE(store) << c.stored;
        EXPECT_EQ(store.error().text(), *c.refusal);
        // Callers can tell a newer file from an unreadable one by this predicate; here it must
        // hold for 2 and 4294967295 and for none of the other refusals.
        EXPECT_EQ(is_newer_than_build_error(store.error()), c.refusal->find("newer") != std::string_view::npos) << c.stored;
        EXPECT_EQ(file_bytes(dir.file()), before) << c.stored << ": a refused file is not touched";
    }
}

// An existing file is not written at the open; the check then makes what is missing and leaves its vacuum mode.
TEST(MetricsStore, an_existing_file_gets_its_schema_only_after_the_check_passed)
{
    MetricsDir dir;
    make_foreign_file(dir.file());
    auto store = dir.open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->init_pending());
    // Still 0 after the open: the missing tables are made by the check, not before it.
    EXPECT_EQ(writer_answer(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('metrics', 'meta')"), "0");

    ASSERT_TRUE(check_metrics_store(*store));
    EXPECT_FALSE(store->init_pending());
    EXPECT_EQ(writer_answer(*store, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
    EXPECT_EQ(writer_answer(*store, "PRAGMA journal_mode"), "wal");
    // 0 is the mode the helper's file was created with. Changing it once tables exist would take a
    // full VACUUM, so a new file answers 2 here and an existing one keeps 0.
    EXPECT_EQ(writer_answer(*store, "PRAGMA auto_vacuum"), "0");
}

// Until the check has passed nothing is written: the sample tick skips quietly, the prune and the delete refuse.
TEST(MetricsStore, writes_wait_for_the_check_of_an_existing_file)
{
    MetricsDir dir;
    { dir.open_checked(); }
    // The schema is already complete from the first open, yet the store is pending again. The flag
    // belongs to this opening of the file, not to the presence of the tables.
    auto store = dir.open();
    ASSERT_TRUE(store && store->init_pending());

    EXPECT_EQ(insert_metric_sample(*store, instance, point_at(now_ms)), InsertOutcome::DeferredUntilChecked);
    struct Refusal {
        CoreErrorOr<std::uint64_t> result;
        std::string_view label;
    };
    // Both calls run while the array is being built, so they meet the store before the check
    // further down.
    Refusal const refusals[] {
        { prune_metrics(*store, 30), "metrics prune" },
        { delete_instance_metrics(*store, instance), "metrics clear" },
    };
    for (auto const& r : refusals) {
        ASSERT_FALSE(r.result) << r.label;
        EXPECT_EQ(r.result.error().text(), fmt::format("database error: {}: this database has not passed its start-up integrity check "
                                                       "yet, refusing to write to it until it has",
                                                       r.label));
    }
    EXPECT_EQ(writer_answer(*store, "SELECT COUNT(*) FROM metrics"), "0");

    ASSERT_TRUE(check_metrics_store(*store));
    EXPECT_EQ(insert_metric_sample(*store, instance, point_at(now_ms)), InsertOutcome::Written);
    // The one row is the sample written after the check; the deferred one left nothing behind, as
    // the count of 0 above shows.
    EXPECT_EQ(delete_instance_metrics(*store, instance), 1u);
}

// A damaged file raises the flag; from then on every write refuses with its own label and the bytes stay.
TEST(MetricsStore, a_damaged_file_refuses_every_write_and_keeps_its_bytes)
{
    struct Case {
        Damage damage;
        SqliteErrorClass expected;
    };
    for (auto const c : { Case { Damage::OverwrittenPages, SqliteErrorClass::DatabaseCorrupt }, Case { Damage::TextFile, SqliteErrorClass::NotADatabase } }) {
        MetricsDir dir;
        {
            // The inner scope ends this store before the file is damaged. SQLite folds the WAL
            // back into the main file when the last connection closes, so the rows are then in the
            // file that gets overwritten.
            auto store = dir.open_checked();
            std::vector<StoredRow> rows;
            // 5000 samples 15 seconds apart reach back about 20.8 hours and spread the table over
            // many pages. The largest product, 4999 * 15,000 = 74,985,000, still fits an int.
            for (int i = 0; i < 5000; ++i)
                rows.push_back(sample(now_ms - i * 15'000, 4096.0 + i, i % 32));
            seed(*store, instance.text(), rows);
        }
        // Overwritten pages do not stop the open; it takes the check to find them, so this damage
        // can be done beforehand.
        if (c.damage == Damage::OverwrittenPages)
            damage(dir.file(), c.damage);
        auto store = dir.open();
        ASSERT_TRUE(store);
        if (c.damage == Damage::TextFile)
            damage(dir.file(), c.damage); // After the open, which would refuse a text file itself.

        auto checked = check_metrics_store(*store);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().db_code(), c.expected) << checked.error().text();
        // Both flags are now set, and the failed check wins. Writes get the damage message instead
        // of the "not yet" one, and the insert returns an error rather than DeferredUntilChecked.
        EXPECT_TRUE(store->integrity_failed());
        EXPECT_TRUE(store->init_pending());

        // Taken after the failed check, so the comparison at the end covers the three refused
        // writes and the second check.
        auto const before = file_bytes(dir.file());
        auto const refusal = [](std::string_view label) {
            return fmt::format("database error: {}: this database failed its integrity check, refusing to write to a file the "
                               "operator has been told to move aside",
                               label);
        };
        auto inserted = insert_metric_sample(*store, instance, point_at(now_ms));
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error().text(), refusal("metrics insert"));
        auto pruned = prune_metrics(*store, 30);
        ASSERT_FALSE(pruned);
        EXPECT_EQ(pruned.error().text(), refusal("metrics prune"));
        auto deleted = delete_instance_metrics(*store, instance);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().text(), refusal("metrics clear"));
        auto again = check_metrics_store(*store);
        ASSERT_FALSE(again);
        EXPECT_EQ(file_bytes(dir.file()), before);
    }
}

// A file another program holds locked is not damaged: the check fails, the flag stays clear.
TEST(MetricsStore, a_locked_file_fails_the_check_without_raising_the_flag)
{
    MetricsDir dir;
    make_foreign_file(dir.file()); // Still in its rollback journal, which a writer can lock against readers.
    auto store = dir.open();
    ASSERT_TRUE(store);
    auto holder = db::Connection::open(dir.file());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->execute_batch("BEGIN EXCLUSIVE;"));
    // Shortens the reader's wait to 10 ms, so that SQLite reports the lock quickly instead of
    // sitting out a longer timeout.
    ASSERT_TRUE(store->reader().lock()->set_busy_timeout(std::chrono::milliseconds { 10 }));

    auto checked = check_metrics_store(*store);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().db_code(), SqliteErrorClass::DatabaseBusy) << checked.error().text();
    EXPECT_FALSE(store->integrity_failed());
}

TEST(MetricsStore, the_wal_refusal_names_the_mode_sqlite_answered)
{
    // SQLite cannot use WAL for an in-memory database and answers "memory" instead, which brings
    // about the refusal without needing an unsuitable folder.
    auto connection = db::Connection::open_in_memory();
    ASSERT_TRUE(connection);
    auto schema = init_metrics_schema(*connection, WriteVersion::Yes);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().text(), "database error: metrics db: WAL journaling was refused (journal_mode is \"memory\"); this is often "
                                     "a network or redirected folder that cannot support WAL");
}

TEST(MetricsStore, the_per_instance_delete_removes_only_that_instance)
{
    MetricsDir dir;
    auto store = dir.open_checked();
    auto const other = InstanceId::mint();
    seed(*store, instance.text(), { sample(1, 1, 1), sample(2, 2, 2) });
    // Same time and values as a row of the first instance, so only the instance id can keep this
    // row out of the delete.
    seed(*store, other.text(), { sample(1, 1, 1) });
    EXPECT_EQ(delete_instance_metrics(*store, instance), 2u);
    // Deleting again finds no rows, which is a success with a count of 0 and not an error.
    EXPECT_EQ(delete_instance_metrics(*store, instance), 0u);
    EXPECT_EQ(writer_answer(*store, "SELECT COUNT(*) FROM metrics"), "1");
}


} // namespace metrics_store_test
