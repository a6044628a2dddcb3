// A restore killed at any moment leaves an install that boots one whole world once the start-up load has run:
// the old world byte for byte, or the archive's with the old one parked or undo-named. A forked child runs the
// restore and is killed at each commit step, before each member it stages, and at random moments.

#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/restore.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/parked_worlds.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::restore_kill_tests {
namespace {

namespace fs = std::filesystem;
using core::backup::RestoreSeams;
using core::backup::RestoreStep;

constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

// Fills a string with repeatable pseudo-random bytes from a 32-bit xorshift, keeping the low byte
// of each state. Seed 1 goes 1, 8193, 8193, 270369 through the three shifts, so its first byte is
// 33.
std::string noise(std::size_t length, std::uint32_t seed)
{
    std::string bytes(length, '\0');
    // Xorshift never leaves a zero state, so the lowest bit is forced on. An even seed therefore
    // gives the same bytes as the odd one after it: 2 and 3 both start from 3.
    std::uint32_t x = seed | 1;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Holds the install to restore into, an archive made from a separate source install, and snapshots
// of both worlds. The tests take a new bench for each kill, because a restore changes the install
// on disk.
struct KillBench {
    ward::testing::TempDir temp { "restore-kill" };
    core::InstanceSpec spec;
    fs::path archive;
    std::map<std::string, std::string> old_world;
    std::map<std::string, std::string> new_world;

    KillBench()
    {
        spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
        spec.slug = "alpha";
        spec.install_dir = temp / "server";
        auto live = world_root() / std::string(guid);
        ward::testing::write_text(live / "Level.sav", noise(50000, 1));
        // The restored world also has a "Players/1.sav" and a "Level.sav" with other content, so a
        // mix of the two worlds matches neither snapshot.
        ward::testing::write_text(live / "Players/1.sav", "old player");
        old_world = ward::testing::files_below(live);

        // The source has its own directory but shares the slug and id of `spec`, so the archive is
        // made for the same instance it is later restored into.
        core::backup::BackupInstance source { spec.slug, temp / "source", spec.id };
        auto world = core::save::backup_save_games_root(source.install_dir) / std::string(guid);
        // Six player files, Level.sav and the settings file make eight, the number of member
        // indexes the staging test goes through.
        for (int i = 0; i < 6; ++i)
            ward::testing::write_text(world / fmt::format("Players/{}.sav", i), noise(60000, 10 + i));
        ward::testing::write_text(world / "Level.sav", noise(300000, 2));
        ward::testing::write_text(core::save::server_config_dir(source.install_dir) / "PalWorldSettings.ini", "OptionSettings=(A=1)\n");
        // Covers what lies below the world folder, which is what the live world is later compared
        // with.
        new_world = ward::testing::files_below(world);
        std::atomic<bool> cancel { false };
        auto created = core::backup::create_backup_archive(source, 17, temp / "backups", cancel);
        EXPECT_TRUE(created) << created.error().text();
        archive = created->path;
    }

    fs::path world_root() const { return core::save::backup_save_games_root(spec.install_dir); }

    /// Runs the restore in a child that `kill` ends; answers whether the child was killed (not finished).
    bool run_killed(std::function<void(RestoreSeams&)> const& arm, std::optional<std::chrono::microseconds> after = {}) const
    {
        // The child dies in one of two ways: by its own hand in a seam set by `arm`, or by the
        // parent's signal when `after` is given. It shares the files with the parent but not the
        // memory, and `_exit` keeps it from destroying its copy of the bench.
        pid_t child = ::fork();
        if (child == 0) {
            RestoreSeams seams;
            arm(seams);
            auto restored = core::backup::run_restore_task(archive, spec, seams);
            ::_exit(restored ? 0 : 1);
        }
        // The signal is sent before the child is waited for. Until then its pid cannot be reused,
        // so the signal cannot hit another process even when the restore has already finished.
        if (after) {
            std::this_thread::sleep_for(*after); // Where the kill lands is the point, not how long it takes.
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Accepts a killed child or one that finished with success. A restore that returned an
        // error exits with 1 and fails here, so a refused restore cannot pass for one that
        // survived its kill.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
        return WIFSIGNALED(status);
    }

    /// After the start-up load: one live world, the old one whole, or the new one with the old one kept.
    void expect_one_whole_world(std::string const& where) const
    {
        // Runs the start-up recovery before looking at anything, because a kill after parking may
        // leave the old world under its parked name until this call moves it back.
        auto recovered = recover_parked_world_in(spec.install_dir);
        ASSERT_TRUE(recovered) << where << ": " << recovered.error().text();
        auto live = core::save::backup_world_name(spec.install_dir);
        ASSERT_TRUE(live) << where << ": " << live.error().text();
        // The outer result may succeed and still hold no name, so it is compared with a filled
        // optional: no world and a world of another name both fail.
        ASSERT_EQ(*live, std::optional<std::string> { std::string(guid) }) << where;
        auto world = ward::testing::files_below(world_root() / std::string(guid));
        if (world == old_world)
            return;
        ASSERT_EQ(world, new_world) << where << ": the live world is neither the old one nor the archive's";
        bool old_kept = false;
        for (auto const& entry : fs::directory_iterator(world_root())) {
            auto name = entry.path().filename().string();
            // Skips the live folder, whose name is exactly the guid, and looks at siblings whose
            // name begins with it. One counts only if its files equal the old world byte for byte.
            if (name != guid && name.starts_with(guid) && ward::testing::files_below(entry.path()) == old_world)
                old_kept = true;
        }
        EXPECT_TRUE(old_kept) << where << ": the old world must survive parked or undo-named";
    }

    // Repeats the restore without seams on the install the kill left behind. It shows that
    // leftovers of the broken run do not block a later one, and that the archive's world is then
    // live. It is called after `expect_one_whole_world`, so recovery has already run.
    void expect_a_second_restore_succeeds(std::string const& where) const
    {
        auto again = core::backup::run_restore_task(archive, spec);
        ASSERT_TRUE(again) << where << ": " << again.error().text();
        EXPECT_EQ(ward::testing::files_below(world_root() / std::string(guid)), new_world) << where;
    }
};

TEST(RestoreKilled, at_each_commit_step_the_install_keeps_one_whole_world)
{
    // The test does not say which world must be live after which step; either outcome passes as
    // long as it is whole and the old world is still there.
    for (auto step : { RestoreStep::Staged, RestoreStep::Parked, RestoreStep::Swapped, RestoreStep::UndoNamed, RestoreStep::ConfigPlaced }) {
        KillBench bench;
        auto where = fmt::format("step {}", static_cast<int>(step));
        bool killed = bench.run_killed([step](RestoreSeams& seams) {
            seams.on_step = [step](RestoreStep reached) {
                if (reached == step)
                    ::raise(SIGKILL);
            };
        });
        EXPECT_TRUE(killed) << where;
        bench.expect_one_whole_world(where);
        bench.expect_a_second_restore_succeeds(where);
    }
}

TEST(RestoreKilled, while_staging_the_install_keeps_the_old_world)
{
    // Index 0 dies before the first member and index 7 before the eighth. The kill is expected
    // each time, so a restore that staged fewer than eight members would fail the test.
    for (std::size_t member = 0; member < 8; ++member) {
        KillBench bench;
        auto where = fmt::format("before member {}", member);
        EXPECT_TRUE(bench.run_killed([member](RestoreSeams& seams) {
            seams.before_member = [member](fs::path const&, std::string_view, std::size_t index) {
                if (index == member)
                    ::raise(SIGKILL);
            };
        })) << where;
        bench.expect_one_whole_world(where);
        // Whichever member the kill came before, the live world must still be the old one; the
        // archive's world is not accepted at this stage.
        EXPECT_EQ(ward::testing::files_below(bench.world_root() / std::string(guid)), bench.old_world) << where;
        bench.expect_a_second_restore_succeeds(where);
    }
}

TEST(RestoreKilled, at_random_moments_the_install_keeps_one_whole_world)
{
    // The seed is drawn anew on each run and goes into `where`, so a failure message holds what is
    // needed to get the same delays again. The exact spot the kill lands on still depends on
    // timing.
    auto seed = std::random_device {}();
    std::mt19937 random { seed };
    // Both ends are included, so a kill comes between 0 and 30 ms after the fork: it may hit
    // before the restore has begun or after it has ended.
    std::uniform_int_distribution<int> delay_us { 0, 30000 };
    for (int round = 0; round < 10; ++round) {
        KillBench bench;
        auto delay = std::chrono::microseconds { delay_us(random) };
        auto where = fmt::format("seed {} round {} killed after {} us", seed, round, delay.count());
        // The answer is not checked, because a restore that finishes before its delay runs out is
        // a valid round: the new world is then live and the old one must be kept beside it.
        bench.run_killed([](RestoreSeams&) {}, delay);
        bench.expect_one_whole_world(where);
        bench.expect_a_second_restore_succeeds(where);
    }
}

} // namespace
} // namespace ward::instance::restore_kill_tests
