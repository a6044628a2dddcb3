/*
 * Checks how a running process is tied to a server install on Linux: by pid, start tick, boot id
 * and the file it executes. The fixture tests start one fake server and vary what is claimed about
 * it. The later ones build harder processes: one owned by another account, one in a mount
 * namespace of its own, one that changes while it is being read. find_running_server can answer
 * with an error, with no server or with a pid, and the tests keep "none" apart from "could not
 * tell". Two tests need root and skip without it.
 */
#include "support/fake_server.h"
#include "support/parked_thread.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/job_kill.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/platform.h>
#include <ward/rt/log.h>
#include <ward/testing/server_named_process.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;

// Holds one fake server for the length of a test, with the pid and start tick that together
// identify it. A pid alone can be handed out again after its process ends, so the tick is recorded
// beside it.
struct RunningServer : ::testing::Test {
    testing::FakeInstall install;
    std::optional<GatedChild> server;
    std::uint32_t pid { 0 };
    std::uint64_t tick { 0 };

    void SetUp() override
    {
        server.emplace(install.start({ "hang" }));
        pid = static_cast<std::uint32_t>(server->pid());
        tick = server->start_tick();
    }
    // The job is ended first and the child reaped second. The reap blocks until the child exits,
    // so with the order reversed it would wait on a server that is still hanging.
    void TearDown() override
    {
        (void)testing::run_sync(terminate_and_confirm(server->job(), KillBudget {}));
        (void)reap_child_blocking(server->pid());
    }
};

TEST_F(RunningServer, the_identity_probe_proves_only_the_recorded_process)
{
    auto boot = current_boot_id();
    ASSERT_TRUE(boot);
    // This is the one accepted claim. The calls after it up to the one with pid 0 each alter a
    // single argument of it, so a refusal can be traced to that argument.
    auto root = probe_pid_identity(pid, tick, install.exe, install.dir.path, boot);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, std::filesystem::canonical(install.dir.path));

    // The capture starts after the accepted probe, so the messages found below come from the
    // refusals.
    rt::log::Capture capture;
    EXPECT_FALSE(probe_pid_identity(pid, tick + 1, install.exe, install.dir.path, boot)) << "one tick off is another process";
    EXPECT_TRUE(capture.mentions("this pid was reissued: the process holding it is not the one we recorded"));
    EXPECT_FALSE(probe_pid_identity(pid, tick, install.exe, install.dir.path, std::string { "00000000-0000-0000-0000-000000000000" }));
    EXPECT_FALSE(probe_pid_identity(pid, tick, install.dir.path / "PalServer.sh", install.dir.path, boot));
    EXPECT_TRUE(capture.mentions("this pid runs a different server binary than the record for it names"));
    EXPECT_FALSE(probe_pid_identity(pid, tick, install.exe, install.exe.parent_path() / "PalServer-Linux-Shipping", boot))
        << "the image itself is not inside itself";
    ward::testing::TempDir other { "other-install" };
    EXPECT_FALSE(probe_pid_identity(pid, tick, install.exe, other.path, boot));
    EXPECT_TRUE(capture.mentions("this pid runs a server image from outside the install directory it is claimed for"));
    // Pal/.. leads back to the install folder itself, yet it is refused: a claimed folder
    // containing ".." is not resolved on the caller's behalf.
    EXPECT_FALSE(probe_pid_identity(pid, tick, install.exe, install.dir.path / "Pal" / "..", boot));
    EXPECT_FALSE(probe_pid_identity(0, tick, install.exe, install.dir.path, boot));
    // The test program's own start tick is passed, so the refusal cannot come from a wrong tick.
    // Deduction makes std::optional(x) a plain copy when x is already an optional, so the single
    // dereference yields the number.
    EXPECT_FALSE(probe_pid_identity(static_cast<std::uint32_t>(::getpid()), *std::optional(process_creation_time(::getpid()).value), install.exe, install.dir.path, boot))
        << "the test program is no server image";
}

TEST_F(RunningServer, liveness_verdicts)
{
    auto boot = current_boot_id();
    EXPECT_EQ(pid_liveness(pid, std::nullopt), PidLiveness::LiveServer);
    EXPECT_EQ(pid_liveness(pid, tick, boot), PidLiveness::LiveServer);
    // A wrong tick and a wrong boot id give different verdicts. With a wrong tick some live
    // process still holds the pid, hence OtherImage; after another boot the recorded process
    // cannot exist any more, hence Gone on the next line.
    EXPECT_EQ(pid_liveness(pid, tick + 1), PidLiveness::OtherImage) << "a later process under the same id";
    EXPECT_EQ(pid_liveness(pid, tick, std::string { "another-boot" }), PidLiveness::Gone);
    EXPECT_EQ(pid_liveness(static_cast<std::uint32_t>(::getpid()), std::nullopt), PidLiveness::OtherImage);
    // Pid 0 gives Unknown rather than Gone, so a record without a usable pid is not taken as proof
    // that its server has ended.
    EXPECT_EQ(pid_liveness(0, std::nullopt), PidLiveness::Unknown);
    EXPECT_EQ(process_creation_time(pid), CreationTime::created(tick));
    EXPECT_EQ(process_creation_time(0), CreationTime::unknown());
}

TEST_F(RunningServer, find_running_server_finds_the_install_and_nothing_else)
{
    auto found = find_running_server(install.dir.path);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, pid);
    ward::testing::TempDir other { "other-install" };
    auto none = find_running_server(other.path);
    ASSERT_TRUE(none) << none.error();
    // The result has two layers: the outer one says whether the scan succeeded, the inner optional
    // whether it found a server. An empty inner value is a definite "none", not a failure.
    EXPECT_EQ(*none, std::nullopt);
    // A folder that does not exist has no server running from it.
    for (auto const& missing_dir : { other.path / "missing", other.path / "missing" / "deeper" }) {
        auto missing = find_running_server(missing_dir);
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_EQ(*missing, std::nullopt) << missing_dir;
    }
}

// The kernel marks an image deleted or replaced under its process "(deleted)": the server still runs from its
// install, and says nothing about any other install.
TEST_F(RunningServer, a_server_whose_binary_was_replaced_or_removed_is_placed_by_where_it_ran_from)
{
    // The copy is made beside the binary and then renamed over it. A rename only swaps the
    // directory entry, so the process keeps running the old file, while Linux refuses to open an
    // executable for writing while it runs.
    auto const replacement = install.exe.string() + ".new";
    std::filesystem::copy_file(install.exe, replacement);
    std::filesystem::rename(replacement, install.exe);
    auto found = find_running_server(install.dir.path);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, pid) << "an update replaced the binary under the running server";

    ward::testing::TempDir other { "other-install" };
    // Now the folder of the binary is gone too, so the path can no longer be looked up on disk.
    // The other install must still get a clean "none" and this one must still get its pid.
    std::filesystem::remove_all(install.exe.parent_path());
    auto none = find_running_server(other.path);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt) << "a server whose install was removed runs from no other install";
    found = find_running_server(install.dir.path);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, pid);
}

/// What `find_running_server` of the install answers to an operator `operator_uid` while a copy of `sleep` named
/// as the server runs as `stranger_uid`, in a process table of their own (a fresh pid namespace, so that no other
/// server of the machine takes part): "none", "pid N", "error: <text>", or "skip: <reason>".
std::string check_beside_a_stranger(std::filesystem::path const& install, std::filesystem::path const& stranger_image, uid_t operator_uid, uid_t stranger_uid)
{
    // Carries the answer back from the forked processes. Close-on-exec matters for the stranger:
    // its image would otherwise keep a write end open, and the reader would not see the end of the
    // data while it runs.
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return "skip: no pipe";
    // The negation before the cast to void silences the warning about an ignored write result.
    auto say = [&](std::string const& text) {
        (void)!::write(answer[1], text.data(), text.size());
    };
    // The namespaces are changed in a child, so the test program keeps its own mounts and its own
    // pid namespace for the tests that follow.
    pid_t outer = ::fork();
    if (outer == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
            say("skip: no new pid and mount namespace here");
            ::_exit(0);
        }
        // unshare with CLONE_NEWPID moves only children created afterwards, so a second fork is
        // needed. This child becomes pid 1 of the new namespace.
        pid_t inner = ::fork();
        if (inner == 0) {
            // Mounts are made private first, or the new /proc could propagate to the rest of the
            // machine. The fresh /proc then shows only the processes of this pid namespace, which
            // is what the scan reads.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                say("skip: /proc could not be mounted for the new pid namespace");
                ::_exit(0);
            }
            pid_t stranger = ::fork();
            if (stranger == 0) {
                // The group is changed before the user, because a process that has given up root
                // may no longer change its group.
                if (::setgid(stranger_uid) == 0 && ::setuid(stranger_uid) == 0)
                    ::execl(stranger_image.c_str(), "PalServer-Linux-Shipping", "100000", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // The stranger counts once it runs its image under the server's name.
            for (int i = 0; i < 60'000 && ward::testing::read_text("/proc/" + std::to_string(stranger) + "/comm") != "PalServer-Linux\n"; ++i)
                ::usleep(1000);
            // The check runs in a process of its own because giving up root cannot be undone, and
            // this one must stay root to kill the stranger afterwards.
            pid_t check = ::fork();
            if (check == 0) {
                if (::setgid(operator_uid) != 0 || ::setuid(operator_uid) != 0)
                    say("skip: the operator's uid could not be taken");
                else if (auto found = find_running_server(install); !found)
                    say("error: " + found.error());
                else
                    say(*found ? "pid " + std::to_string(**found) : "none");
                ::_exit(0);
            }
            ::waitpid(check, nullptr, 0);
            ::kill(stranger, SIGKILL);
            ::waitpid(stranger, nullptr, 0);
            ::_exit(0);
        }
        ::waitpid(inner, nullptr, 0);
        ::_exit(0);
    }
    ::close(answer[1]);
    // The parent's own write end is closed by now. read therefore returns 0 once the children
    // holding the others have exited, and the loop ends without a length or a terminator in the
    // data.
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    ::waitpid(outer, nullptr, 0);
    return text;
}

// A process of another account hides its image path from an ordinary user. The scan may pass over
// it only if that account could not have put its program into the install; otherwise it has to
// report an error rather than "none".
TEST(Liveness, another_accounts_server_named_process_blocks_nothing_while_the_install_is_private)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process as another account and check as a third";
    uid_t const operator_uid = 65533, stranger_uid = 65534;
    ward::testing::TempDir strangers { "stranger" };
    auto const image = strangers.path / "PalServer-Linux-Shipping";
    std::filesystem::copy_file("/bin/sleep", image);
    // Others need read and search permission on the folder, because the stranger has given up root
    // by the time it executes the image.
    std::filesystem::permissions(strangers.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec
            | std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    struct Case {
        char const* name;
        mode_t mode;
        std::string expected; // The answer, or the start of it.
    };
    // The two modes differ only in the group write bit: 0755 lets the owner alone change the
    // folder, 0775 lets the group do so as well.
    for (auto const& c : std::vector<Case> {
             { "a private install", 0755, "none" },
             { "an install its group may change", 0775, "error: server-named process " },
         }) {
        ward::testing::TempDir install { "private-install" };
        // The install belongs to the operator, who then checks a folder of their own, as an
        // ordinary account would.
        ASSERT_EQ(::chown(install.path.c_str(), operator_uid, operator_uid), 0);
        ASSERT_EQ(::chmod(install.path.c_str(), c.mode), 0);
        auto answer = check_beside_a_stranger(install.path, image, operator_uid, stranger_uid);
        // A skip reason from the helper ends the whole test, not just this case. The prefix "skip:
        // " is six characters long, hence substr(6).
        if (answer.starts_with("skip: "))
            GTEST_SKIP() << answer.substr(6);
        EXPECT_TRUE(answer.starts_with(c.expected)) << c.name << ": " << answer;
        if (c.mode == 0775) {
            EXPECT_NE(answer.find("has an unreadable image path (pid "), std::string::npos) << "the refusal names the process: " << answer;
            // The kernel keeps 15 characters of a command name, so PalServer-Linux-Shipping
            // appears as PalServer-Linux. The helper waits for that same shortened name.
            EXPECT_NE(answer.find(", owner nobody, name PalServer-Linux)"), std::string::npos) << answer;
        }
    }
}

// A server in a mount namespace of its own (a container, a service with a private /tmp) runs a file that its
// image path may not name here, or names another file here: it is this install's server only when it runs one of
// this install's files.
TEST(Liveness, a_server_in_a_mount_namespace_of_its_own_is_judged_by_the_file_it_runs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, for a mount namespace";
    ward::testing::TempDir install { "install" };
    auto const shipping = std::filesystem::path { server_executables.shipping };
    ward::testing::place_server_named_sleep(install.path / shipping);
    ward::testing::TempDir foreign { "foreign-install" };
    // The foreign binary lies directly in its folder, without the Pal/... directories, so that
    // mounting the folder over the one holding the install's binary puts a different file at the
    // very same path.
    ward::testing::place_server_named_sleep(foreign.path / shipping.filename());
    ward::testing::TempDir mounted_here { "mounted-here" };
    struct Case {
        char const* name;
        std::filesystem::path image; // As the process's own namespace names it.
        ward::testing::BindMount mount;
        bool this_installs;
    };
    // Each mount gives the source first and the target second. In the second case the path lies
    // outside the install but the file belongs to it; in the third the path matches and the file
    // does not. A comparison of path text alone would get both wrong.
    for (auto const& c : std::vector<Case> {
             { "its own folder, which this namespace does not show", mounted_here.path / shipping.filename(), { foreign.path, mounted_here.path }, false },
             { "this install, mounted at another folder", mounted_here.path / shipping, { install.path, mounted_here.path }, true },
             { "its own folder mounted over this install's", install.path / shipping, { foreign.path, (install.path / shipping).parent_path() }, false },
         }) {
        ward::testing::ServerNamedProcess server { c.image, c.mount };
        // The process must be up before the scan, or "none" would be right for the wrong reason.
        ASSERT_EQ(server.failure(), "") << c.name;
        auto found = find_running_server(install.path);
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        EXPECT_EQ(*found, c.this_installs ? std::optional { static_cast<std::uint32_t>(server.pid()) } : std::nullopt) << c.name;
    }
}

// A server-named process read once and gone, or without its folder, by the second read is no server of this install
// (unless its folder was this install's); only a process that could run from the install and cannot be read blocks.
TEST(Liveness, a_server_named_process_that_ends_or_loses_its_folder_while_it_is_read_is_placed_by_what_remains)
{
    // The install keeps a server binary of its own in every case, so an answer of "none" cannot
    // come from an install that lacks one.
    ward::testing::TempDir install { "install" };
    auto const shipping = std::filesystem::path { server_executables.shipping };
    ward::testing::place_server_named_sleep(install.path / shipping);
    std::filesystem::create_directories(install.path / "Pal" / "Saved");
    enum class Fate { EndsAndFolderGoes, FolderGoes };
    struct Case {
        char const* name;
        bool runs_from_install;
        Fate fate;
        bool blocks;
    };
    for (auto const& c : std::vector<Case> {
             { "another install's server ends and its folder is removed", false, Fate::EndsAndFolderGoes, false },
             { "another install is removed under its running server", false, Fate::FolderGoes, false },
             { "this install's server folder is removed under it", true, Fate::FolderGoes, true },
         }) {
        ward::testing::TempDir elsewhere { "other-install" };
        // When the image belongs to another install, that install is a subfolder of the temporary
        // directory with the same inner layout, so only the root tells the two apart.
        auto const image = (c.runs_from_install ? install.path : elsewhere.path / "install") / shipping;
        ward::testing::place_server_named_sleep(image);
        ward::testing::ServerNamedProcess server { image };
        ASSERT_EQ(server.failure(), "") << c.name;
        auto const pid = static_cast<std::uint32_t>(server.pid());
        int seen = 0;
        // The callback receives the pid of a process that has been read, which lets the test
        // change that process at a fixed point of the scan instead of racing it. Other pids are
        // ignored, as the machine may run server-named processes of its own.
        auto found = find_running_server(install.path, [&](std::uint32_t read) {
            if (read != pid)
                return;
            ++seen;
            if (c.fate == Fate::EndsAndFolderGoes)
                server.end();
            // Only the folder that holds the binary is removed, and in the first case the process
            // has already ended by then.
            std::filesystem::remove_all(image.parent_path());
        });
        // Exactly one call shows that the process was really met and changed once; without it a
        // scan that missed the process would pass the "none" cases.
        EXPECT_EQ(seen, 1) << c.name;
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        EXPECT_EQ(*found, c.blocks ? std::optional { pid } : std::nullopt) << c.name;
        // In the first case the callback has ended the server already, so this call has to be
        // harmless when repeated.
        server.end();
        // Puts back the binary that a case running from the install has removed, so that the cases
        // do not depend on their order.
        ward::testing::place_server_named_sleep(install.path / shipping);
    }
}

TEST(Liveness, an_exited_and_reaped_process_is_gone)
{
    testing::FakeInstall install;
    auto server = install.start({ "exit", "0" });
    auto pid = static_cast<std::uint32_t>(server.pid());
    // An exited child keeps its /proc entry until it is reaped, so the reap must come before the
    // checks for Gone.
    ASSERT_TRUE(reap_child_blocking(server.pid()));
    EXPECT_EQ(pid_liveness(pid, server.start_tick()), PidLiveness::Gone);
    EXPECT_EQ(process_creation_time(pid), CreationTime::gone());
}

TEST(Liveness, a_thread_id_is_no_process)
{
    // /proc/<tid> exists for a thread too; the process that once held the id is gone all the same.
    testing::ParkedThread thread;
    // The main thread's id equals the pid, which would make the checks below meaningless.
    ASSERT_NE(thread.tid(), ::getpid());
    auto tid = static_cast<std::uint32_t>(thread.tid());
    EXPECT_EQ(pid_liveness(tid, std::nullopt), PidLiveness::Gone);
    // Even the start tick of the process that owns the thread does not turn the thread id into a
    // process.
    EXPECT_EQ(pid_liveness(tid, *std::optional(process_creation_time(::getpid()).value)), PidLiveness::Gone);
}

TEST(Liveness, elevation_is_the_effective_uid)
{
    EXPECT_EQ(is_pid_elevated(static_cast<std::uint32_t>(::getpid())), ::geteuid() == 0);
    EXPECT_EQ(process_is_elevated(), ::geteuid() == 0);
    // Without a real process the answer is empty rather than false, so "unknown" cannot be read as
    // "not elevated".
    EXPECT_EQ(is_pid_elevated(0), std::nullopt);
}

} // namespace
} // namespace ward::proc
