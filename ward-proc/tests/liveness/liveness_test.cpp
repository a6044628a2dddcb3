#include "support/fake_server.h"
#include "support/parked_thread.h"

#include <gtest/gtest.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/job_kill.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/rt/log.h>

namespace ward::proc {
namespace {

using namespace std::chrono_literals;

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
    auto root = probe_pid_identity(pid, tick, install.exe, install.dir.path, boot);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, std::filesystem::canonical(install.dir.path));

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
    EXPECT_FALSE(probe_pid_identity(pid, tick, install.exe, install.dir.path / "Pal" / "..", boot));
    EXPECT_FALSE(probe_pid_identity(0, tick, install.exe, install.dir.path, boot));
    EXPECT_FALSE(probe_pid_identity(static_cast<std::uint32_t>(::getpid()), *std::optional(process_creation_time(::getpid()).value), install.exe, install.dir.path, boot))
        << "the test program is no server image";
}

TEST_F(RunningServer, liveness_verdicts)
{
    auto boot = current_boot_id();
    EXPECT_EQ(pid_liveness(pid, std::nullopt), PidLiveness::LiveServer);
    EXPECT_EQ(pid_liveness(pid, tick, boot), PidLiveness::LiveServer);
    EXPECT_EQ(pid_liveness(pid, tick + 1), PidLiveness::OtherImage) << "a later process under the same id";
    EXPECT_EQ(pid_liveness(pid, tick, std::string { "another-boot" }), PidLiveness::Gone);
    EXPECT_EQ(pid_liveness(static_cast<std::uint32_t>(::getpid()), std::nullopt), PidLiveness::OtherImage);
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
    EXPECT_EQ(*none, std::nullopt);
    auto missing = find_running_server(other.path / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "could not resolve install directory " + (other.path / "missing").string() + " for the process-table check");
}

TEST(Liveness, an_exited_and_reaped_process_is_gone)
{
    testing::FakeInstall install;
    auto server = install.start({ "exit", "0" });
    auto pid = static_cast<std::uint32_t>(server.pid());
    ASSERT_TRUE(reap_child_blocking(server.pid()));
    EXPECT_EQ(pid_liveness(pid, server.start_tick()), PidLiveness::Gone);
    EXPECT_EQ(process_creation_time(pid), CreationTime::gone());
}

TEST(Liveness, a_thread_id_is_no_process)
{
    // /proc/<tid> exists for a thread too; the process that once held the id is gone all the same.
    testing::ParkedThread thread;
    ASSERT_NE(thread.tid(), ::getpid());
    auto tid = static_cast<std::uint32_t>(thread.tid());
    EXPECT_EQ(pid_liveness(tid, std::nullopt), PidLiveness::Gone);
    EXPECT_EQ(pid_liveness(tid, *std::optional(process_creation_time(::getpid()).value)), PidLiveness::Gone);
}

TEST(Liveness, elevation_is_the_effective_uid)
{
    EXPECT_EQ(is_pid_elevated(static_cast<std::uint32_t>(::getpid())), ::geteuid() == 0);
    EXPECT_EQ(process_is_elevated(), ::geteuid() == 0);
    EXPECT_EQ(is_pid_elevated(0), std::nullopt);
}

} // namespace
} // namespace ward::proc
