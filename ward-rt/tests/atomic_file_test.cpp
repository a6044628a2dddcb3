/*
 * Checks, on real files in a temporary folder, that write_file_atomically and stage_file either
 * replace a target or leave it as it was. Failures of fsync and rename are brought in through the
 * ops option, whose functions take the place of the system calls; a missing folder and a planted
 * link cause the others. After a write the tests look at the content, the mode and what is left in
 * the folder.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/testing/temp_dir.h>

namespace fs = std::filesystem;
using ward::testing::TempDir;

namespace {

// Fails the fsync of a folder only, so the file itself reaches disk and the rename happens.
int fsync_failing_on_folders(int fd)
{
    struct stat st {};
    // fsync is given no path, so the descriptor itself is asked whether it is a folder.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Touches neither path, so the target's content afterwards shows what the writer itself did.
int failing_rename(char const*, char const*)
{
    // The error whose text, "Invalid cross-device link", the failed-rename test expects in the
    // message.
    errno = EXDEV;
    return -1;
}

} // namespace

TEST(AtomicFile, replaces_the_target_with_the_asked_mode_and_leaves_no_temporary)
{
    TempDir dir { "ward-rt-atomic" };
    auto target = dir.path / "app.json";
    ASSERT_TRUE(ward::rt::write_file_atomically(target, "old"));
    ASSERT_TRUE(ward::rt::write_file_atomically(target, "new", { .mode = 0600 }));
    EXPECT_EQ(*ward::rt::read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path / "app.json.tmp"));

    // The parent folder does not exist, so opening the temporary is the step that fails.
    auto missing = ward::rt::write_file_atomically(dir.path / "no-such-dir" / "x", "y");
    ASSERT_FALSE(missing);
    // The temporary's name carries the writer's pid, so the start-up sweep can tell a dead write's leftover.
    auto const temporary_prefix = "Could not write " + (dir.path / "no-such-dir" / "x.tmp.").string() + std::to_string(::getpid()) + ".";
    // Only the start and the end of the message are compared, because the part of the name after
    // the pid is not fixed here.
    EXPECT_TRUE(missing.error().message.starts_with(temporary_prefix)) << missing.error().message;
    EXPECT_TRUE(missing.error().message.ends_with(" (open: No such file or directory).")) << missing.error().message;
}

// A record written without a mode is private whatever the umask, and a file that existed wider is narrowed; a
// caller that asks for a wider mode gets it.
TEST(AtomicFile, a_record_is_private_by_default_whatever_the_umask)
{
    TempDir dir { "ward-rt-atomic" };
    // With a mask of 0 the system takes no bits away, so a 0600 result must come from the write
    // itself. The mask belongs to the whole process and is put back before the assertions, which
    // can leave the test early.
    auto const previous = ::umask(0);
    auto const fresh = ward::rt::write_file_atomically(dir.path / "fresh.json", "{}");
    auto const asked = ward::rt::write_file_atomically(dir.path / "shared.desktop", "x", { .mode = 0644 });
    ::umask(previous);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(asked);
    auto mode = [](fs::path const& path) {
        struct stat st {};
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The wider mask also shows setuid, setgid and sticky bits, none of which may be set.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir.path / "fresh.json"), 0600u);
    EXPECT_EQ(mode(dir.path / "shared.desktop"), 0644u);
}

TEST(AtomicFile, a_folder_that_cannot_be_flushed_after_the_rename_is_a_warning_not_a_failure)
{
    TempDir dir { "ward-rt-atomic" };
    auto target = dir.path / "app.json";
    // Made before the write, since a Capture receives only what is emitted while it exists.
    ward::rt::log::Capture capture;
    auto written = ward::rt::write_file_atomically(target, "new", { .ops = { .fsync = &fsync_failing_on_folders } });
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*ward::rt::read_file(target), "new");
    // Filtered by target, so events from other code do not upset the count; the count is asserted
    // because events[0] is read next.
    auto events = capture.events_for(ward::rt::atomic_file_log_target);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "the folder of a replaced file could not be flushed to disk");
    EXPECT_EQ(events[0].field("path"), target.string());
}

TEST(AtomicFile, a_failed_rename_keeps_the_target_removes_the_temporary_and_names_the_target)
{
    TempDir dir { "ward-rt-atomic" };
    auto target = dir.path / "app.json";
    ASSERT_TRUE(ward::rt::write_file_atomically(target, "old"));
    auto written = ward::rt::write_file_atomically(target, "new", { .ops = { .rename = &failing_rename } });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Could not write " + target.string() + " (rename: Invalid cross-device link).");
    // The failed call is also kept apart from the message, so code can test for it without
    // searching text.
    EXPECT_EQ(written.error().call, "rename");
    EXPECT_EQ(*ward::rt::read_file(target), "old");
    EXPECT_FALSE(fs::exists(dir.path / "app.json.tmp"));
}

TEST(StagedFile, a_staged_file_dropped_uncommitted_is_deleted_and_the_target_kept)
{
    TempDir dir { "ward-rt-staged" };
    auto target = dir.path / "record.json";
    ASSERT_TRUE(ward::rt::write_file_atomically(target, "old"));
    {
        // Leaves the block without a commit, so the staged file's destructor has to do the
        // deleting.
        auto staged = ward::rt::stage_file(target, dir.path / "record.json.tmp.1", "new", 0600);
        ASSERT_TRUE(staged);
        EXPECT_EQ(*ward::rt::read_file(staged->temporary_path()), "new");
        struct stat st {};
        ASSERT_EQ(::stat(staged->temporary_path().c_str(), &st), 0);
        // The asked mode is on the temporary already, before any commit.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(dir.path / "record.json.tmp.1"));
    EXPECT_EQ(*ward::rt::read_file(target), "old");

    auto staged = ward::rt::stage_file(target, dir.path / "record.json.tmp.2", "new", 0600);
    ASSERT_TRUE(staged);
    // commit is called on an rvalue, as it uses up the staged file.
    ASSERT_TRUE(std::move(*staged).commit());
    EXPECT_EQ(*ward::rt::read_file(target), "new");
    // staged is still in scope here, so the temporary's name went with the commit and not with the
    // destructor.
    EXPECT_FALSE(fs::exists(dir.path / "record.json.tmp.2"));
}

TEST(AtomicFile, a_link_planted_at_the_temporarys_name_is_refused_and_its_target_untouched)
{
    TempDir dir { "ward-rt-atomic" };
    auto victim = dir.path / "victim";
    ASSERT_TRUE(ward::rt::write_file_atomically(victim, "precious", { .mode = 0644 }));
    // An open that followed this link would write over the victim's content.
    fs::create_symlink(victim, dir.path / "port.tmp");
    // Fixes the temporary's name, which by default carries the pid, so that the link can be
    // planted there beforehand.
    EXPECT_FALSE(ward::rt::write_file_atomically(dir.path / "port", "4711", { .temporary_name = "port.tmp" }));
    EXPECT_EQ(*ward::rt::read_file(victim), "precious");
    EXPECT_FALSE(fs::exists(dir.path / "port"));
}
