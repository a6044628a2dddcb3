// The launch's own refusals, and the wait of a build started by an update for the one that started it.

#include <gtest/gtest.h>
#include <hostwarden/release_trust/credential_store.h>
#include <hostwarden/updater/installer_launch.h>
#include <hostwarden/updater/previous_process.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>
#include <ward/testing/minisign_keys.h>
#include <ward/testing/temp_dir.h>

namespace installer_launch_tests {
namespace {

using namespace std::chrono_literals;
using namespace hostwarden::updater;

TEST(LaunchInstaller, an_archive_whose_digest_no_longer_matches_is_refused_before_anything_is_written)
{
    ward::rt::log::Capture capture;
    ward::testing::TempDir data;
    ward::testing::TempDir temp;
    UpdaterContext updater;
    updater.running_version = "1.0.0";
    updater.policy.program_folder = data.path / "program";
    hostwarden::release_trust::CheckedRelease release;
    release.offer.version = "2.0.0";
    release.catalog.release.installer_sha256 = hostwarden::release_trust::sha256_hex("other bytes");
    InstallContext install;
    // With nothing staged there is no archive to compare, so the answer is the general failure
    // sentence and not the one for a changed file.
    EXPECT_EQ(launch_installer(install, updater, release, data.path), std::string(launch_failure_sentence)) << "nothing staged";

    auto staged = stage_installer("the archive", "2.0.0", temp.path);
    ASSERT_TRUE(staged);
    // The path is taken before the move, because the staged installer then belongs to the install
    // context and the path is still needed for the check that the file is gone.
    auto path = staged->path();
    install.put(std::move(*staged));
    EXPECT_EQ(launch_installer(install, updater, release, data.path), std::string(changed_file_sentence));
    EXPECT_TRUE(capture.mentions("the locked installer digest changed before launch"));
    // A refusal has to clean up as well: the staged archive is removed, and no install marker is
    // left for a launch that never took place.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(install_marker_path(data.path)));
}

TEST(LaunchInstaller, a_program_folder_of_someone_else_cannot_be_replaced)
{
    ward::testing::TempDir folder;
    EXPECT_FALSE(program_folder_replaceable(folder.path)) << "a folder without the mark (/usr/bin, a build folder)";
    // The mark is an empty file, so its presence alone has to be enough.
    ward::testing::spill(folder / ".hostwarden-program", "");
    EXPECT_TRUE(program_folder_replaceable(folder.path));
    EXPECT_FALSE(program_folder_replaceable(folder.path / "missing"));
    ward::testing::spill(folder / "file", "x");
    EXPECT_FALSE(program_folder_replaceable(folder / "file"));
    // Only root may give a folder away, so other users skip this case. The owner is set back to 0
    // before the temporary folder is cleaned up.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.path.c_str(), 1, 1), 0);
        EXPECT_FALSE(program_folder_replaceable(folder.path)) << "a folder owned by another user";
        ASSERT_EQ(::chown(folder.path.c_str(), 0, 0), 0);
    }
}

TEST(PreviousProcess, waits_for_the_old_build_to_end_within_its_budget)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::usleep(50'000);
        ::_exit(0);
    }
    // The test has not reaped the child yet, so after its 50 ms it can linger as a zombie, for
    // which kill(pid, 0) still succeeds. The wait has to count that as ended.
    EXPECT_TRUE(wait_for_previous_process(child, ward::testing::eventually_budget));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(wait_for_previous_process(child, 10ms)) << "a pid that is gone";
    // The test's own process is certain to be running, so the wait must give up once its 10 ms are
    // spent.
    EXPECT_FALSE(wait_for_previous_process(::getpid(), 10ms));

    ::setenv("HOSTWARDEN_UPDATED_FROM_PID", "1234", 1);
    EXPECT_EQ(take_updated_from_pid(), 1234);
    EXPECT_EQ(::getenv("HOSTWARDEN_UPDATED_FROM_PID"), nullptr);
    ::setenv("HOSTWARDEN_UPDATED_FROM_PID", "12x", 1);
    // The whole value must be a number: "12x" is refused and not read as 12.
    EXPECT_EQ(take_updated_from_pid(), std::nullopt);
    EXPECT_EQ(take_updated_from_pid(), std::nullopt);
}

} // namespace
} // namespace installer_launch_tests
