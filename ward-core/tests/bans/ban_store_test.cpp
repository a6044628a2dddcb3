/*
 * Exercises the SQLite-backed ban table through the public record, list, delete and clear
 * functions, and checks what opening does to files in different states. Except for the journal
 * mode check, which calls its function directly, a test works on a database in a temporary
 * directory of its own. It either lets open() create the file or first fills it with plain SQL
 * through build(), which allows rows and version numbers chosen freely. The store is opened only
 * after that seeding, because the clean-up, the cap and the version check under test happen while
 * opening.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <ward/core/bans/ban_store.h>
#include <ward/core/db/connection.h>
#include <ward/rt/log.h>
#include <ward/testing/temp_dir.h>

namespace bans_tests {
namespace {

namespace bans = ward::core::bans;
namespace db = ward::core::db;
using ward::core::InstanceId;

// The two ids differ only in their last hex digit, so a query that failed to compare the whole
// instance id would mix their rows.
InstanceId const alpha = *InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
InstanceId const beta = *InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7c");

// A bans.db written straight with SQLite, as an older build or a hand edit may have left it.
struct BansFile {
    // Must stay above path: members are initialised in declaration order, and path is built from
    // dir.
    ward::testing::TempDir dir { "bans-test" };
    std::filesystem::path path = dir / "bans.db";

    // An ASSERT that fails in here ends only this function, not the calling test. The connection
    // is local, so it is gone before the test opens the store.
    void build(std::int64_t user_version, std::function<void(db::Connection&)> const& fill = {})
    {
        auto connection = db::Connection::open(path);
        ASSERT_TRUE(connection);
        // NOT NULL still admits empty text, which is what lets tests plant rows with an empty
        // instance or userid.
        ASSERT_TRUE(connection->execute_batch("CREATE TABLE bans (instance TEXT NOT NULL, userid TEXT NOT NULL, name TEXT NOT NULL,"
                                              " reason TEXT NOT NULL, at_ms INTEGER NOT NULL, PRIMARY KEY (instance, userid));"));
        if (fill)
            fill(*connection);
        ASSERT_TRUE(connection->pragma_update("user_version", user_version));
    }

    std::shared_ptr<bans::BanStore> open()
    {
        auto store = bans::open_ban_store(path);
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void;
        // on failure the caller gets a null pointer.
        EXPECT_TRUE(store) << store.error().text();
        return store ? *store : nullptr;
    }

    // Reads bans.db alone, not a journal or -wal file SQLite may keep beside it.
    std::string bytes() const
    {
        std::ifstream in { path, std::ios::binary };
        return { std::istreambuf_iterator<char> { in }, {} };
    }
};

// Goes round the store's own functions, so empty keys and negative times reach the table
// unchanged. Name and reason are fixed because the tests using this look only at keys, times and
// counts.
void insert(db::Connection& connection, std::string_view instance, std::string_view userid, std::int64_t at_ms)
{
    ASSERT_TRUE(connection.execute("INSERT INTO bans VALUES (?1, ?2, 'n', 'r', ?3)", { instance, userid, at_ms }));
}

std::int64_t user_version(std::filesystem::path const& path)
{
    auto connection = db::Connection::open(path);
    auto statement = connection->prepare("PRAGMA user_version");
    (void)statement->step();
    return statement->column_int64(0);
}

TEST(BanStore, a_second_ban_of_the_same_user_refreshes_its_one_row)
{
    BansFile file;
    auto store = file.open();
    ASSERT_TRUE(bans::record_ban_at(*store, alpha, "steam_1", "Ann", "griefing", 100));
    ASSERT_TRUE(bans::record_ban_at(*store, alpha, "steam_1", "Annie", "again", 200));
    // The instance is part of the primary key, so this ban of the same userid is a separate row
    // and leaves alpha's time at 200.
    ASSERT_TRUE(bans::record_ban_at(*store, beta, "steam_1", "Ann", "elsewhere", 150));
    EXPECT_EQ(*bans::list_bans(*store, alpha), (std::vector<bans::BanRecord> { { "steam_1", "Annie", "again", 200 } }));
    EXPECT_EQ(bans::list_bans(*store, beta)->size(), 1u);
}

TEST(BanStore, recording_past_the_cap_drops_the_oldest_and_among_ties_the_largest_userid)
{
    BansFile file;
    file.build(1, [](db::Connection& connection) {
        // One transaction for the whole loop; otherwise SQLite would commit, and sync to disk,
        // once per insert.
        ASSERT_TRUE(connection.execute_batch("BEGIN"));
        for (int i = 0; i < 4094; ++i)
            insert(connection, alpha.text(), fmt::format("u{:05}", i), 1000 + i);
        // With the 4094 rows above, the two ties bring alpha to exactly 4096. Their time of 10 is
        // below the others' 1000 to 5093, so they are the oldest, and the 4097th row must push out
        // one of them.
        insert(connection, alpha.text(), "tie_a", 10);
        insert(connection, alpha.text(), "tie_b", 10);
        ASSERT_TRUE(connection.execute_batch("COMMIT"));
    });
    auto store = file.open();
    ASSERT_TRUE(bans::record_ban_at(*store, alpha, "newest", "", "", 99999));
    auto rows = *bans::list_bans(*store, alpha);
    ASSERT_EQ(rows.size(), 4096u);
    EXPECT_EQ(rows.front().userid, "newest");
    EXPECT_EQ(rows.back().userid, "tie_a") << "tie_b sorts last among the oldest, so it went first";
}

TEST(BanStore, opening_a_file_over_the_cap_keeps_each_instances_newest_rows)
{
    BansFile file;
    file.build(1, [](db::Connection& connection) {
        ASSERT_TRUE(connection.execute_batch("BEGIN"));
        for (int i = 0; i < 5000; ++i)
            insert(connection, alpha.text(), fmt::format("u{:05}", i), i);
        // Older than every alpha row that survives, so it would be lost if the cap counted the
        // whole table instead of each instance.
        insert(connection, beta.text(), "other", 0);
        ASSERT_TRUE(connection.execute_batch("COMMIT"));
    });
    auto store = file.open();
    auto rows = *bans::list_bans(*store, alpha);
    ASSERT_EQ(rows.size(), 4096u);
    EXPECT_EQ(rows.front().userid, "u04999");
    // Times run from 0 to 4999; keeping the newest 4096 leaves 904 to 4999, listed newest first.
    EXPECT_EQ(rows.back().userid, "u00904");
    EXPECT_EQ(*bans::clear_instance_bans(*store, alpha), 4096u) << "nothing older is left behind the listing's limit";
    EXPECT_EQ(bans::list_bans(*store, beta)->size(), 1u);
}

TEST(BanStore, a_file_of_a_newer_build_is_refused_and_left_as_it_was)
{
    BansFile file;
    // The empty userid is a row the version 0 clean-up would delete, so the byte comparison below
    // would also reveal a clean-up run before the version check.
    file.build(2, [](db::Connection& connection) { insert(connection, alpha.text(), "", 5); });
    auto const before = file.bytes();
    auto store = bans::open_ban_store(file.path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "database error: bans db user_version 2 is newer than this build supports (expected 1)");
    EXPECT_TRUE(store.error().has_cause(ward::core::ErrorCause::NewerFormat));
    EXPECT_EQ(file.bytes(), before);
}

TEST(BanStore, the_first_open_drops_rows_without_keys_once)
{
    BansFile file;
    // Version 0 makes the open run its clean-up: the rows with an empty userid and an empty
    // instance go, and steam_2 stays.
    file.build(0, [](db::Connection& connection) {
        insert(connection, alpha.text(), "", 5);
        insert(connection, "", "steam_1", 5);
        insert(connection, alpha.text(), "steam_2", 5);
    });
    {
        auto store = file.open();
        EXPECT_EQ(bans::list_bans(*store, alpha)->size(), 1u);
    }
    EXPECT_EQ(user_version(file.path), 1);
    {
        auto connection = db::Connection::open(file.path);
        insert(*connection, alpha.text(), "", 6);
    }
    auto store = file.open();
    // The two are steam_2 and the empty userid inserted after the first open.
    EXPECT_EQ(*bans::clear_instance_bans(*store, alpha), 2u) << "at version 1 the clean-up does not run again";
}

TEST(BanStore, a_new_file_gets_the_schema_and_version_one)
{
    BansFile file;
    EXPECT_TRUE(file.open());
    EXPECT_EQ(user_version(file.path), 1);
}

TEST(BanStore, a_negative_stored_time_is_listed_as_zero)
{
    BansFile file;
    file.build(1, [](db::Connection& connection) { insert(connection, alpha.text(), "steam_1", -5); });
    auto store = file.open();
    // A plain conversion to unsigned 64 bits would turn -5 into 18446744073709551611; the listing
    // gives 0 instead.
    EXPECT_EQ(bans::list_bans(*store, alpha)->at(0).at_ms, 0u);
}

TEST(BanStore, a_userid_of_control_characters_is_refused_by_record_and_delete)
{
    BansFile file;
    auto store = file.open();
    // The last two bytes are U+0085 in UTF-8, a control character outside ASCII. The key counts as
    // empty although the string has five bytes.
    std::string const controls = "\x01\x1f\x7f\xc2\x85";
    auto recorded = bans::record_ban(*store, alpha, controls, "Ann", "");
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().text(), fmt::format("database error: {}", bans::empty_key_message));
    auto deleted = bans::delete_ban(*store, alpha, controls);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), recorded.error().text());
    EXPECT_TRUE(bans::list_bans(*store, alpha)->empty());
}

TEST(BanStore, deleting_a_row_answers_whether_there_was_one)
{
    BansFile file;
    auto store = file.open();
    ASSERT_TRUE(bans::record_ban(*store, alpha, "steam_1", "", ""));
    EXPECT_EQ(bans::delete_ban(*store, alpha, "steam_1"), true);
    // A missing row is a successful call answering false, not an error.
    EXPECT_EQ(bans::delete_ban(*store, alpha, "steam_1"), false);
}

TEST(BanStore, long_and_directional_texts_are_cut_and_cleaned_with_one_warning_each)
{
    BansFile file;
    auto store = file.open();
    // Must exist before the ban is recorded, to catch its warnings.
    ward::rt::log::Capture log;
    std::string name;
    for (int i = 0; i < 200; ++i)
        name += "\xc3\xa9"; // One scalar value of two bytes each.
    ASSERT_TRUE(bans::record_ban(*store, alpha, "steam_1", name, "evil \xe2\x80\xae" "txet"));
    auto const row = bans::list_bans(*store, alpha)->at(0);
    // The limit counts scalar values, not bytes: 128 of the 200 are kept, which is 256 of 400
    // bytes, and no character is split.
    EXPECT_EQ(row.name, name.substr(0, 256));
    // U+202E, the right-to-left override, is removed, taking the reason from 10 characters to 9.
    EXPECT_EQ(row.reason, "evil txet");
    auto const warnings = log.events_for("ward_core::bans");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].message, "a ban field was trimmed before storage");
    EXPECT_EQ(warnings[0].field("field"), "name");
    EXPECT_EQ(warnings[0].field("original_chars"), "200");
    EXPECT_EQ(warnings[0].field("stored_chars"), "128");
    EXPECT_EQ(warnings[1].field("field"), "reason");
    EXPECT_EQ(warnings[1].field("original_chars"), "10");
    EXPECT_EQ(warnings[1].field("stored_chars"), "9");

    ward::rt::log::Capture quiet;
    ASSERT_TRUE(bans::record_ban(*store, alpha, "steam_2", "  Bob  ", "plain"));
    EXPECT_TRUE(quiet.events_for("ward_core::bans").empty()) << "nothing dropped, nothing logged";
    // Both rows may carry the same millisecond, so the row is found by its id, not by its place in the list.
    auto const rows = *bans::list_bans(*store, alpha);
    auto const bob = std::find_if(rows.begin(), rows.end(), [](auto const& r) { return r.userid == "steam_2"; });
    ASSERT_NE(bob, rows.end());
    // Surrounding spaces are kept as given.
    EXPECT_EQ(bob->name, "  Bob  ");
}

TEST(BanStore, a_failed_step_leaves_the_table_as_it_was_and_the_lock_free)
{
    for (auto step : { bans::RecordStep::Upsert, bans::RecordStep::Prune, bans::RecordStep::Commit }) {
        SCOPED_TRACE(static_cast<int>(step));
        BansFile file;
        auto store = file.open();
        ASSERT_TRUE(bans::record_ban_at(*store, alpha, "steam_1", "Ann", "first", 100));
        store->fail_record_step_for_tests(step);
        // Updates an existing row, while the next call inserts a new one; both kinds of write must
        // be undone. The chosen failure stays in force until it is cleared with nullopt, so it
        // hits both calls.
        EXPECT_FALSE(bans::record_ban_at(*store, alpha, "steam_1", "Annie", "second", 200));
        EXPECT_FALSE(bans::record_ban_at(*store, alpha, "steam_2", "Bob", "new", 300));
        store->fail_record_step_for_tests(std::nullopt);
        EXPECT_EQ(*bans::list_bans(*store, alpha), (std::vector<bans::BanRecord> { { "steam_1", "Ann", "first", 100 } }));
        EXPECT_TRUE(bans::record_ban_at(*store, alpha, "steam_3", "", "", 400)) << "no transaction was left open";
    }
}

TEST(BanStore, a_journal_mode_other_than_wal_is_refused_with_the_mode_it_got)
{
    // SQLite answers a journal_mode request with the mode in effect instead of raising an error,
    // so the answer's text has to be checked. Its letter case does not matter.
    EXPECT_TRUE(db::check_wal_answer("WAL", "bans db"));
    auto refused = db::check_wal_answer("delete", "bans db");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "database error: bans db: WAL journaling was refused (journal_mode is \"delete\"); this is often a "
                                      "network or redirected folder that cannot support WAL");
}

} // namespace
} // namespace bans_tests
