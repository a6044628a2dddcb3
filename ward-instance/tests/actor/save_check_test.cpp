/*
 * Puts verify_save_after_stop in front of a throwaway save-games tree and checks the verdict it
 * gives for different sets of Level.sav files. Saves builds an install with an empty root and a
 * start time one hour back; a test adds worlds with chosen write times and calls check(), which
 * judges them against that start time. A log Capture opened partway through a test holds just the
 * lines logged from then on, so its event counts leave out earlier checks. A separate test ties
 * stop_start_time to the stamps the file system gives, since the comparison needs both on one
 * clock.
 */
#include <gtest/gtest.h>
#include <ward/instance/actor/save_check.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Saves {
    // Must stay ahead of root: members are initialized in declaration order, and root is computed
    // from install.path.
    ward::testing::TempDir install { "saves" };
    fs::path root = save_games_root(install.path);
    SaveTime started = SaveTime::clock::now() - 1h;

    Saves() { fs::create_directories(root); }

    // With nullopt the folder is made without a Level.sav. The write time is set after the text is
    // written, because writing stamps the file with the current time.
    fs::path world(std::string const& name, std::optional<SaveTime> level_time)
    {
        auto dir = root / name;
        fs::create_directories(dir);
        if (level_time) {
            ward::testing::write_text(dir / "Level.sav", "world");
            fs::last_write_time(dir / "Level.sav", *level_time);
        }
        return dir;
    }
    SaveCheck check() { return verify_save_after_stop(install.path, started, "instance-id"); }
};

TEST(VerifySaveAfterStop, the_start_time_itself_and_one_tick_after_are_verified)
{
    Saves saves;
    saves.world("0123456789ABCDEF0123456789ABCDEF", saves.started);
    EXPECT_EQ(saves.check(), SaveCheck::Verified) << "at the start time";
    // One tick is the smallest step SaveTime can express, so the three checks fix the limit
    // exactly: the start itself and start + 1 are Verified, start - 1 is Stale.
    fs::last_write_time(saves.root / "0123456789ABCDEF0123456789ABCDEF" / "Level.sav", saves.started + SaveTime::duration { 1 });
    rt::log::Capture capture;
    EXPECT_EQ(saves.check(), SaveCheck::Verified) << "one tick after";
    auto events = capture.events_for("ward_core::actor::fsops");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "save verification: ok");
    EXPECT_EQ(events[0].field("instance"), "instance-id");
    fs::last_write_time(saves.root / "0123456789ABCDEF0123456789ABCDEF" / "Level.sav", saves.started - SaveTime::duration { 1 });
    EXPECT_EQ(saves.check(), SaveCheck::Stale) << "one tick before";
    EXPECT_TRUE(capture.mentions("save verification: Level.sav was not rewritten during the stop sequence"));
}

TEST(VerifySaveAfterStop, the_newest_of_several_worlds_decides)
{
    Saves saves;
    // Ten minutes too old, this world alone would be Stale; the one saved a second after the start
    // outweighs it.
    saves.world("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", saves.started - 10min);
    saves.world("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", saves.started + 1s);
    EXPECT_EQ(saves.check(), SaveCheck::Verified);
}

TEST(VerifySaveAfterStop, parked_and_staged_worlds_are_ignored)
{
    Saves saves;
    saves.world(".pre-restore-20250101T000000Z", saves.started + 1s);
    saves.world("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC.migrating", saves.started + 1s);
    EXPECT_EQ(saves.check(), SaveCheck::Missing) << "the only fresh saves are parked or staged";
    // One minute too old but with a plain name, this world counts and turns Missing into Stale,
    // while the fresher parked and staged ones still do not.
    saves.world("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", saves.started - 1min);
    EXPECT_EQ(saves.check(), SaveCheck::Stale);
}

TEST(VerifySaveAfterStop, files_and_worlds_without_a_save_are_skipped_without_a_word)
{
    Saves saves;
    ward::testing::write_text(saves.root / "notes.txt", "a plain file");
    saves.world("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", std::nullopt);
    fs::create_directories(saves.root / "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF" / "Level.sav"); // A folder is no save.
    rt::log::Capture capture;
    EXPECT_EQ(saves.check(), SaveCheck::Missing);
    auto events = capture.events_for("ward_core::actor::fsops");
    ASSERT_EQ(events.size(), 1u) << "only the verdict's own line";
    EXPECT_EQ(events[0].message, "save verification: no Level.sav found after graceful stop");
    EXPECT_EQ(events[0].field("root"), saves.root.string());
}

TEST(VerifySaveAfterStop, a_missing_root_is_unreadable_and_an_empty_one_missing)
{
    Saves saves;
    EXPECT_EQ(saves.check(), SaveCheck::Missing) << "empty";
    fs::remove_all(saves.root);
    rt::log::Capture capture;
    EXPECT_EQ(saves.check(), SaveCheck::Unreadable);
    EXPECT_TRUE(capture.mentions("save verification: save-games directory is unreadable"));
}

TEST(StopStartTime, is_never_later_than_the_stamp_of_a_file_written_after_it)
{
    // The start time comes from the clock the kernel stamps files with, so a save made right after it reads fresh.
    ward::testing::TempDir dir { "stamp" };
    // A clock finer than the file stamps would run ahead of them only in some rounds, so one round
    // could pass by luck.
    for (int i = 0; i < 200; ++i) {
        auto started = stop_start_time();
        ward::testing::write_text(dir.path / "Level.sav", std::to_string(i));
        ASSERT_GE(fs::last_write_time(dir.path / "Level.sav"), started) << "round " << i;
    }
}

TEST(SaveCheck, names_are_the_log_form)
{
    EXPECT_EQ(fmt::format("{}", SaveCheck::Verified), "Verified");
    EXPECT_EQ(fmt::format("{}", SaveCheck::Stale), "Stale");
    EXPECT_EQ(fmt::format("{}", SaveCheck::Missing), "Missing");
    EXPECT_EQ(fmt::format("{}", SaveCheck::Unreadable), "Unreadable");
}

} // namespace
} // namespace ward::instance
