// The update end to end: the real SteamCMD operations run the fake SteamCMD, which installs the fake game server
// over the install of a real running one; the world is archived on the way and the server comes back.

#include "actor/fake_steamcmd.h"
#include "actor/real_server.h"

#include <gtest/gtest.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/rotation.h>
#include <ward/instance/actor/start.h>
#include <ward/instance/actor/stop.h>
#include <ward/instance/actor/update.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance {
namespace update_integration_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A real install of the fake server, with the fake SteamCMD beside it and a backup root.
struct UpdateFixture {
    testing::RealBench bench;
    ward::testing::TempDir steam_home { "update-steamcmd" };
    ward::testing::TempDir backups { "update-backups" };
    fs::path steamcmd_dir = steam_home.path / "steamcmd";

    explicit UpdateFixture(std::string const& steamcmd_settings)
        : bench("", policy())
    {
        bench.settle_ports_for_start();
        bench.actor->steam = testing::fake_steamcmd(steamcmd_dir, steamcmd_settings + "server_binary=" + std::string { WARD_FAKE_PALSERVER } + "\n");
        bench.actor->owner = std::make_shared<ScheduleContext>();
        bench.actor->owner->set({ .backup_root = backups.path, .keep_last = 3 });
    }

    static ActorPolicy policy()
    {
        auto policy = testing::RealBench::real_policy();
        policy.update_free_space = 1 << 20; // The test machine's disks, not a real download, decide nothing here.
        policy.verify_free_space = 1 << 20;
        return policy;
    }

    /// Installs the current build once, as the operator's Install did before.
    void install_first()
    {
        auto installed = bench.run(detail_install());
        ASSERT_TRUE(installed) << installed.error().text();
    }
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> detail_install()
    {
        auto steam = bench.actor->steam;
        auto ensured = co_await steam->ensure_steamcmd();
        if (!ensured)
            co_return core::fail(std::move(ensured).error());
        co_return co_await steam->install_or_update(bench.install.dir.path, std::nullopt, false, {});
    }

    std::string server_log() const { return ward::testing::read_text(bench.install.dir.path / "logs" / "server.log"); }
};

TEST(RealUpdate, a_running_server_is_warned_backed_up_updated_verified_and_running_again)
{
    UpdateFixture fixture { "public_buildid=101\n" };
    auto& bench = fixture.bench;
    fixture.install_first();
    ASSERT_TRUE(bench.run(start_server(*bench.actor, false)));
    ASSERT_EQ(bench.actor->current_state(), InstanceState::running()) << bench.actor->current_state().text();
    auto const before = bench.actor->live_process->pid();
    testing::write_fake_steamcmd_settings(fixture.steamcmd_dir, "public_buildid=102\nserver_binary=" + std::string { WARD_FAKE_PALSERVER } + "\n");

    auto end = bench.run(run_update(*bench.actor, 102, false));
    EXPECT_FALSE(end);
    ASSERT_EQ(bench.actor->current_state(), InstanceState::running()) << bench.actor->current_state().text();
    ASSERT_TRUE(bench.actor->live_process);
    EXPECT_NE(bench.actor->live_process->pid(), before) << "relaunched";
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(before)));

    auto archives = core::backup::list_zip_files(fixture.backups.path / "alpha");
    ASSERT_EQ(archives.size(), 1u) << "the world was archived before SteamCMD ran";
    auto inspected = core::backup::inspect_backup_archive(archives.front(), core::save::now_file_time());
    EXPECT_TRUE(inspected) << inspected.error().text();
    // The stopped server's output reaches the log through its pump's own thread, maybe after the relaunch.
    EXPECT_TRUE(ward::testing::eventually([&] { return fixture.server_log().find("Server stopping in") != std::string::npos; }))
        << "the players were warned: " << fixture.server_log();
    bool finished_102 = false;
    for (auto const& note : bench.drain_notes())
        if (auto const* finished = note.get_if<note::SteamCmdFinished>())
            finished_102 = finished->buildid == 102;
    EXPECT_TRUE(finished_102);

    EXPECT_NE(bench.run(graceful_stop(*bench.actor, true, true)), StopResult::StillRunning);
}

TEST(RealUpdate, a_verify_of_a_stopped_server_runs_the_validate_pass_and_leaves_it_stopped)
{
    UpdateFixture fixture { "public_buildid=101\n" };
    auto& bench = fixture.bench;
    fixture.install_first();
    rt::log::Capture capture;
    auto end = bench.run(run_update(*bench.actor, std::nullopt, true));
    EXPECT_FALSE(end);
    EXPECT_EQ(bench.actor->current_state(), InstanceState::stopped()) << bench.actor->current_state().text();
    EXPECT_TRUE(capture.mentions("update verified"));
}

struct SteamFault {
    char const* what;
    std::string settings;
    std::string broken_prefix;
    std::optional<std::chrono::milliseconds> inactivity_limit {};
};

TEST(RealUpdate, a_failing_or_dishonest_steamcmd_leaves_the_instance_broken_with_the_reason)
{
    SteamFault const faults[] = {
        { "a full disk", "public_buildid=101\nfail=disk_full\n", "steamcmd update failed: " },
        { "a partial install", "public_buildid=101\npartial=1\n", "steamcmd update failed: " },
        { "an install that never happened", "public_buildid=101\nuntouched=1\n", "steamcmd update failed: " },
        { "a SteamCMD that goes silent", "public_buildid=101\nsilent=1\n", "steamcmd update failed: ", 1000ms },
    };
    for (auto const& fault : faults) {
        SCOPED_TRACE(fault.what);
        UpdateFixture fixture { "public_buildid=100\n" };
        auto& bench = fixture.bench;
        fixture.install_first();
        auto const settings = fault.settings + "server_binary=" + std::string { WARD_FAKE_PALSERVER } + "\n";
        if (fault.inactivity_limit)
            bench.actor->steam = testing::fake_steamcmd(fixture.steam_home.path / "quiet", settings, { .inactivity_limit = *fault.inactivity_limit, .log_poll = 100ms });
        else
            testing::write_fake_steamcmd_settings(fixture.steamcmd_dir, settings);
        auto end = bench.run(run_update(*bench.actor, std::nullopt, false));
        EXPECT_FALSE(end);
        auto state = bench.actor->current_state();
        ASSERT_TRUE(state.is<state::Broken>()) << state.text();
        EXPECT_TRUE(state.get_if<state::Broken>()->reason.starts_with(fault.broken_prefix)) << state.text();
        EXPECT_TRUE(fs::exists(bench.install.exe)) << "the old server's files stay";
    }
}

} // namespace update_integration_tests
} // namespace ward::instance
