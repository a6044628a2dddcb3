#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/core/ini/write.h>
#include <ward/rt/log.h>
#include "ini/file_ops.h"
#include <ward/testing/eventually.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::ini;
using ward::testing::read_text;
using ward::testing::TempDir;
using ward::testing::write_text;
namespace fs = std::filesystem;

namespace {

IniDoc doc_of(std::string_view text)
{
    auto doc = parse_settings_ini(text);
    EXPECT_TRUE(doc);
    return std::move(*doc);
}

std::set<std::string> name_set_in(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// Swaps in failing system calls for one test and puts the real ones back.
class FaultInjection {
public:
    FaultInjection() : m_saved(settings_file_ops()) { }
    ~FaultInjection() { settings_file_ops() = m_saved; }

private:
    SettingsFileOps m_saved;
};

int failing_rename(char const*, char const*)
{
    errno = EIO;
    return -1;
}

int failing_fsync(int)
{
    errno = ENOSPC;
    return -1;
}

// Fails only the rename that publishes the pending copy as ".bak.1" → ".bak.2".
int rename_failing_into_bak2(char const* from, char const* to)
{
    if (std::string_view(to).ends_with(".bak.2")) {
        errno = EACCES;
        return -1;
    }
    return ::rename(from, to);
}

} // namespace

TEST(SettingsSave, first_save_creates_the_folder_and_no_backup)
{
    TempDir temp;
    auto target = temp / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini";
    ASSERT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=1)\n")));
    EXPECT_EQ(read_text(target), "OptionSettings=(A=1)\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << "it holds passwords";
    EXPECT_EQ(name_set_in(target.parent_path()), std::set<std::string> { "PalWorldSettings.ini" });
    EXPECT_TRUE(fs::exists(temp / "Pal/Saved/Config/.hostwarden-LinuxServer-PalWorldSettings.ini.lock"));
}

TEST(SettingsSave, keeps_three_generations_of_backups)
{
    TempDir temp;
    auto target = temp / "cfg/PalWorldSettings.ini";
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=" + std::to_string(i) + ")")));
    EXPECT_EQ(read_text(target), "OptionSettings=(A=5)");
    EXPECT_EQ(read_text(temp / "cfg/PalWorldSettings.ini.bak"), "OptionSettings=(A=4)");
    EXPECT_EQ(read_text(temp / "cfg/PalWorldSettings.ini.bak.1"), "OptionSettings=(A=3)");
    EXPECT_EQ(read_text(temp / "cfg/PalWorldSettings.ini.bak.2"), "OptionSettings=(A=2)");
    EXPECT_EQ(name_set_in(temp / "cfg"), (std::set<std::string> { "PalWorldSettings.ini", "PalWorldSettings.ini.bak", "PalWorldSettings.ini.bak.1",
                                                                "PalWorldSettings.ini.bak.2", "PalWorldSettings.ini.lock" }));
}

TEST(SettingsSave, refuses_duplicate_keys_before_touching_the_disk)
{
    TempDir temp;
    auto target = temp / "new/PalWorldSettings.ini";
    auto result = save_settings_ini(target, doc_of("OptionSettings=(A=1,B=2,A=3,B=4,A=5)"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("invalid spec: " + target.string() + ": the OptionSettings line lists \"A\", \"B\" more than once."))
        << result.error().text();
    EXPECT_FALSE(fs::exists(temp / "new"));
}

TEST(SettingsSave, write_verify_refuses_a_document_that_does_not_parse_back)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    write_text(target, "OptionSettings=(A=1)");
    auto doc = doc_of("OptionSettings=(A=1)");
    doc.entries[0].value = "x\"y";
    auto result = save_settings_ini(target, doc);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "invalid spec: write-verify failed: serialized settings did not parse back (invalid spec: PalWorldSettings.ini: "
                                     "unterminated quoted string in OptionSettings — the line ends inside a `\"` at byte offset 19); refusing to write");
    EXPECT_EQ(read_text(target), "OptionSettings=(A=1)");
    EXPECT_EQ(name_set_in(temp.path), std::set<std::string> { "PalWorldSettings.ini" });
}

TEST(SettingsSave, write_verify_names_the_changed_part_and_hides_passwords)
{
    auto doc = doc_of("OptionSettings=(A=1,AdminPassword=secret)");
    doc.entries[0].tail = " 2";
    auto a = write_verify_ini(doc, render_ini_document(doc));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "invalid spec: write-verify failed: entry \"A\" changed: \"1\" became \"1 2\"; refusing to write");

    doc = doc_of("OptionSettings=(A=1,AdminPassword=secret)");
    doc.entries[1].tail = " more";
    auto b = write_verify_ini(doc, render_ini_document(doc));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "invalid spec: write-verify failed: entry \"AdminPassword\" changed: <redacted> became <redacted>; refusing to write");

    doc = doc_of("OptionSettings=(A=1)");
    doc.prefix = "X=(";
    auto c = write_verify_ini(doc, render_ini_document(doc));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().text().starts_with("invalid spec: write-verify failed: serialized settings did not parse back")) << c.error().text();

    doc = doc_of("OptionSettings=(A=1)");
    doc.suffix = ")\nOptionSettings=(B=2)";
    EXPECT_FALSE(write_verify_ini(doc, render_ini_document(doc)));
}

TEST(SettingsSave, stage_commit_restore_round_trip)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    write_text(target, "OptionSettings=(A=old)");

    auto staged = stage_settings_ini(target, doc_of("OptionSettings=(A=new)"));
    ASSERT_TRUE(staged);
    EXPECT_EQ(read_text(target), "OptionSettings=(A=old)") << "staging changes nothing the server reads";
    auto previous = commit_settings_ini(std::move(*staged));
    ASSERT_TRUE(previous);
    EXPECT_EQ(read_text(target), "OptionSettings=(A=new)");
    ASSERT_TRUE(previous->bytes);
    ASSERT_TRUE(restore_settings_ini(*previous));
    EXPECT_EQ(read_text(target), "OptionSettings=(A=old)");
    EXPECT_EQ(read_text(temp / "PalWorldSettings.ini.bak"), "OptionSettings=(A=old)") << "restore leaves the backups";

    auto fresh = temp / "fresh/PalWorldSettings.ini";
    auto staged_fresh = stage_settings_ini(fresh, doc_of("OptionSettings=(A=1)"));
    ASSERT_TRUE(staged_fresh);
    auto none = commit_settings_ini(std::move(*staged_fresh));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->bytes);
    ASSERT_TRUE(restore_settings_ini(*none));
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(SettingsSave, dropping_a_staged_write_leaves_everything_as_it_was)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    write_text(target, "OptionSettings=(A=old)");
    {
        auto staged = stage_settings_ini(target, doc_of("OptionSettings=(A=new)"));
        ASSERT_TRUE(staged);
        EXPECT_TRUE(fs::exists(staged->temporary()));
    }
    EXPECT_EQ(name_set_in(temp.path), (std::set<std::string> { "PalWorldSettings.ini", "PalWorldSettings.ini.lock" }));
    EXPECT_EQ(read_text(target), "OptionSettings=(A=old)");
    // The mutex and the lock were released: a second save goes through.
    EXPECT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=2)")));
}

TEST(SettingsSave, lock_file_sits_beside_the_server_config_folder)
{
    TempDir temp;
    for (std::string folder : { "WindowsServer", "LinuxServer" }) {
        fs::create_directories(temp / ("Config/" + folder));
        EXPECT_EQ(settings_lock_file(temp / ("Config/" + folder + "/PalWorldSettings.ini")),
                  fs::canonical(temp.path) / ("Config/.hostwarden-" + folder + "-PalWorldSettings.ini.lock"));
    }
    fs::create_directories(temp / "Config/linuxserver");
    EXPECT_EQ(settings_lock_file(temp / "Config/linuxserver/PalWorldSettings.ini"),
              fs::canonical(temp.path) / "Config/linuxserver/PalWorldSettings.ini.lock");
    // Two spellings of one folder share one lock file.
    EXPECT_EQ(settings_lock_file(temp / "Config/./LinuxServer/../LinuxServer/PalWorldSettings.ini"),
              settings_lock_file(temp / "Config/LinuxServer/PalWorldSettings.ini"));
}

TEST(SettingsSave, a_failed_final_rename_leaves_the_old_file_and_no_leftovers)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    write_text(target, "OptionSettings=(A=old)");
    FaultInjection faults;
    settings_file_ops().rename = &failing_rename;
    auto result = save_settings_ini(target, doc_of("OptionSettings=(A=new)"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(read_text(target), "OptionSettings=(A=old)");
    EXPECT_EQ(name_set_in(temp.path), (std::set<std::string> { "PalWorldSettings.ini", "PalWorldSettings.ini.lock" }));
}

TEST(SettingsSave, a_failed_flush_of_the_temporary_file_writes_nothing)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    write_text(target, "OptionSettings=(A=old)");
    FaultInjection faults;
    settings_file_ops().fsync = &failing_fsync;
    auto result = save_settings_ini(target, doc_of("OptionSettings=(A=new)"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code(), ENOSPC);
    EXPECT_EQ(read_text(target), "OptionSettings=(A=old)");
    EXPECT_EQ(name_set_in(temp.path), (std::set<std::string> { "PalWorldSettings.ini", "PalWorldSettings.ini.lock" }));
}

TEST(SettingsSave, a_failed_rotation_keeps_the_pending_copy_and_says_where)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=" + std::to_string(i) + ")")));
    FaultInjection faults;
    settings_file_ops().rename = &rename_failing_into_bak2;
    ward::rt::log::Capture capture;
    ASSERT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=4)")));
    EXPECT_EQ(read_text(target), "OptionSettings=(A=4)");
    auto events = capture.events_for("ward_core::ini::write");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].message.starts_with("the settings file was replaced but its .bak generations could not be rotated; the copy of the previous file is at "));
    EXPECT_EQ(events[0].field("settings"), target.string());
    auto pending = events[0].message.substr(events[0].message.rfind(' ') + 1);
    EXPECT_EQ(read_text(pending), "OptionSettings=(A=3)");
    EXPECT_EQ(read_text(temp / "PalWorldSettings.ini.bak"), "OptionSettings=(A=2)");
}

namespace {

// True once /proc/locks shows a blocked lock request on the file's inode.
bool lock_waiter_appears(fs::path const& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return false;
    auto const inode = ":" + std::to_string(info.st_ino) + " ";
    return ward::testing::eventually([&] {
        std::ifstream locks { "/proc/locks" };
        std::string line;
        while (std::getline(locks, line))
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    });
}

} // namespace

TEST(SettingsSave, waits_for_another_process_holding_the_lock)
{
    TempDir temp;
    auto target = temp / "LinuxServer/PalWorldSettings.ini";
    fs::create_directories(target.parent_path());
    auto lock_path = settings_lock_file(target);

    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &request) != 0)
            ::_exit(1);
        char byte = 'l';
        (void)!::write(locked[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);

    std::atomic<bool> done { false };
    std::thread saver([&] {
        EXPECT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=1)")));
        done = true;
    });
    // The kernel lists a request blocked on a lock in /proc/locks ("->"): seeing the save's request there
    // shows it waits for the other process, without guessing how long that takes.
    ASSERT_TRUE(lock_waiter_appears(lock_path));
    EXPECT_FALSE(done) << "the save must wait for the other process's lock";
    EXPECT_FALSE(fs::exists(target));
    ASSERT_EQ(::write(release[1], "r", 1), 1);
    saver.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(done);
    EXPECT_EQ(read_text(target), "OptionSettings=(A=1)");
    for (int fd : { locked[0], locked[1], release[0], release[1] })
        ::close(fd);
}

TEST(SettingsSave, threads_saving_one_file_never_interleave)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(T=" + std::to_string(t) + ",I=" + std::to_string(i) + ")")));
        });
    for (auto& thread : threads)
        thread.join();
    for (auto name : name_set_in(temp.path)) {
        if (name.ends_with(".lock"))
            continue;
        EXPECT_FALSE(name.find(".tmp.") != std::string::npos || name.find(".pending.") != std::string::npos) << name;
        EXPECT_TRUE(parse_settings_ini(read_text(temp / name))) << name;
    }
}

// A process killed at any moment of a save leaves the target as the old file or the whole new one, and every
// ".bak" generation whole.
TEST(SettingsSave, a_killed_writer_leaves_the_old_or_the_new_file_whole)
{
    TempDir temp;
    auto target = temp / "LinuxServer/PalWorldSettings.ini";
    std::string const padding(20000, 'x');
    auto text_of = [&](int n) { return "; " + padding + "\nOptionSettings=(Gen=" + std::to_string(n) + ")\n"; };
    ASSERT_TRUE(save_settings_ini(target, doc_of(text_of(0))));

    for (int round = 0; round < 15; ++round) {
        // The writer reports every finished save on a pipe; the kill follows the round's count of reports, so it
        // lands during a later save at whatever step the writer has reached, a different one each round.
        int saved[2];
        ASSERT_EQ(::pipe(saved), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // Never outlive a test that failed before killing it.
            ::close(saved[0]);
            for (int n = 1;; ++n) {
                if (!save_settings_ini(target, doc_of(text_of(n))))
                    ::_exit(3);
                (void)!::write(saved[1], "s", 1);
            }
        }
        ::close(saved[1]);
        char byte = 0;
        for (int reports = 0; reports < 1 + round % 5; ++reports)
            if (::read(saved[0], &byte, 1) != 1)
                break;
        ::kill(child, SIGKILL);
        ::close(saved[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        for (auto suffix : { "", ".bak", ".bak.1", ".bak.2" }) {
            auto path = target.string() + suffix;
            if (!fs::exists(path))
                continue;
            auto doc = parse_settings_ini(read_text(path));
            ASSERT_TRUE(doc) << path;
            ASSERT_EQ(render_ini_document(*doc), text_of(static_cast<int>(*ini_get_int(*doc, "Gen")))) << path;
        }
    }
}

namespace {

int unlink_failing_on_bak2(char const* path)
{
    if (std::string_view(path).ends_with(".bak.2")) {
        errno = EBUSY;
        return -1;
    }
    return ::unlink(path);
}

} // namespace

TEST(SettingsSave, a_failed_delete_of_the_oldest_generation_keeps_every_copy)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=" + std::to_string(i) + ")")));
    FaultInjection faults;
    settings_file_ops().unlink = &unlink_failing_on_bak2;
    ward::rt::log::Capture capture;
    ASSERT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=5)")));
    EXPECT_EQ(read_text(target), "OptionSettings=(A=5)");
    EXPECT_EQ(read_text(temp / "PalWorldSettings.ini.bak"), "OptionSettings=(A=3)");
    EXPECT_EQ(read_text(temp / "PalWorldSettings.ini.bak.1"), "OptionSettings=(A=2)");
    EXPECT_EQ(read_text(temp / "PalWorldSettings.ini.bak.2"), "OptionSettings=(A=1)");
    auto events = capture.events_for("ward_core::ini::write");
    ASSERT_EQ(events.size(), 1u);
    auto pending = events[0].message.substr(events[0].message.rfind(' ') + 1);
    EXPECT_EQ(read_text(pending), "OptionSettings=(A=4)");
    EXPECT_NE(events[0].field("error").find("busy"), std::string::npos) << events[0].field("error");
}

TEST(SettingsSave, a_staged_write_may_be_committed_on_another_thread)
{
    TempDir temp;
    auto target = temp / "PalWorldSettings.ini";
    auto staged = stage_settings_ini(target, doc_of("OptionSettings=(A=1)"));
    ASSERT_TRUE(staged);
    std::thread other([&] { EXPECT_TRUE(commit_settings_ini(std::move(*staged))); });
    other.join();
    EXPECT_TRUE(save_settings_ini(target, doc_of("OptionSettings=(A=2)"))) << "the per-file gate was released by the committing thread";
    EXPECT_EQ(read_text(target), "OptionSettings=(A=2)");
}
