// A backup asked for at once after start-up, while the start-up sweep still cleans up what a dead run left, is
// taken once the instance's sweep is over instead of being refused for an operation that is not running.

#include "manager/load_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/folders/backup_root.h>
#include <hostwarden/startup/startup_task.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/instance/manager/hot_backup.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace hostwarden::startup_sweep_tests {
namespace {

namespace fs = std::filesystem;
namespace core = ward::core;
namespace instance = ward::instance;

constexpr std::string_view world = "0123456789abcdef0123456789abcdef";
constexpr int instances = 10;
// Enough partial archives that the first instance's sweep is still running when the request arrives.
constexpr int partial_archives_of_first = 400;

TEST(StartupSweepRequests, a_backup_asked_for_while_the_start_up_sweep_runs_waits_for_it_and_succeeds)
{
    instance::testing::LoadBench bench;
    appsettings::AppSettings const settings {};
    auto const backup_root = folders::effective_backup_root(settings, bench.data.path);
    auto const dead = instance::testing::ended_pid();
    std::vector<core::InstanceSpec> specs;
    for (int n = 1; n <= instances; ++n) {
        auto spec = bench.installed(n, fmt::format("inst{}", n));
        bench.store(spec);
        ward::testing::write_text(spec.install_dir / "Pal/Saved/SaveGames/0" / world / "Level.sav", fmt::format("world of {}", spec.slug));
        // What a dead run left: a settings write in the install, partial archives in the backup folder.
        ward::testing::write_text(core::settings_ini_path(spec.install_dir).parent_path() / fmt::format("PalWorldSettings.ini.tmp.{}.0", dead), "left");
        int const partial = n == 1 ? partial_archives_of_first : 1;
        for (int i = 0; i < partial; ++i)
            ward::testing::write_text(backup_root / spec.slug / fmt::format("{}-20250309T1405{:04}Z.{}.part", spec.slug, i, spec.id.text()), "half an archive");
        specs.push_back(std::move(spec));
    }
    ASSERT_TRUE(bench.load());
    ASSERT_EQ(bench.manager->list_instances().size(), std::size_t { instances });

    // As the setup step does: the input is built before the first request is handled, then the task is spawned.
    ward::rt::log::Capture capture;
    auto input = startup::startup_task_input(bench.manager, settings, bench.data.path);
    auto task = boost::asio::co_spawn(bench.runtime.executor(), startup::run_startup_task(std::move(input)), boost::asio::use_future);

    // Armed on the sweep's first removal: the first instance's sweep owns its install right now.
    ASSERT_TRUE(capture.wait_for_mention("removed a partial backup archive", ward::testing::eventually_budget));
    auto const& first = specs.front();
    instance::BackupRun run { .trigger = instance::BackupTrigger::BackupNow,
        .destination = instance::BackupDestination { .backup_root = backup_root, .keep_last = 5 } };
    auto backup = boost::asio::co_spawn(bench.runtime.executor(), instance::run_backup_task(bench.manager, first.id, std::move(run)), boost::asio::use_future);
    auto const written = backup.get();
    ASSERT_TRUE(written) << written.error().text();
    task.get();

    EXPECT_TRUE(fs::exists(written->path));
    for (auto const& spec : specs) {
        EXPECT_FALSE(fs::exists(core::settings_ini_path(spec.install_dir).parent_path() / fmt::format("PalWorldSettings.ini.tmp.{}.0", dead)))
            << spec.slug;
        for (auto const& entry : fs::directory_iterator(backup_root / spec.slug))
            EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
        EXPECT_FALSE(bench.manager->world_op_state()->startup_sweep_pending(spec.id)) << spec.slug;
    }
    EXPECT_FALSE(capture.mentions("the install directory is busy"));
}

} // namespace
} // namespace hostwarden::startup_sweep_tests
