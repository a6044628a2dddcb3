#include "actor/real_server.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/kill.h>
#include <ward/instance/actor/save_check.h>
#include <ward/instance/actor/stop.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<note::StopFinished> stop_finished(std::vector<ActorNote> const& notes)
{
    for (auto const& n : notes)
        if (auto const* finished = n.get_if<note::StopFinished>())
            return *finished;
    return std::nullopt;
}

std::vector<InstanceState> phases(std::initializer_list<StopPhase> list)
{
    std::vector<InstanceState> out;
    for (auto phase : list)
        out.push_back(InstanceState::stopping(phase));
    out.push_back(InstanceState::stopped());
    return out;
}

std::pair<StopResult, std::vector<InstanceState>> stop_gracefully(testing::RealBench& bench)
{
    return bench.run(testing::recording_states(*bench.actor, graceful_stop(*bench.actor, true, true)));
}

std::vector<InstanceState> stop_forcefully(testing::RealBench& bench)
{
    auto work = [](Actor& actor) -> boost::asio::awaitable<int> {
        co_await stop_force(actor);
        co_return 0;
    };
    return bench.run(testing::recording_states(*bench.actor, work(*bench.actor))).second;
}

TEST(RealGracefulStop, a_server_that_saves_and_shuts_down_on_request_is_clean_with_a_verified_save)
{
    testing::RealBench bench;
    ASSERT_TRUE(bench.launch());
    bench.actor->state.set(InstanceState::running());
    auto pid = static_cast<pid_t>(bench.actor->live_process->pid());
    rt::log::Capture capture;
    auto [result, states] = stop_gracefully(bench);
    EXPECT_EQ(result, StopResult::Clean);
    EXPECT_EQ(states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::VerifyingSave }));
    EXPECT_TRUE(capture.mentions("server exited on its own"));
    EXPECT_TRUE(capture.mentions("save verification: ok"));
    EXPECT_EQ(bench.install.level_saves().size(), 1u) << "the server wrote its world on request";
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = true, .forced = false }));
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_EQ(bench.handle->install_permits->available(), 1u);
    // The server's output reaches its log through the pump's own thread, after the exit the stop saw: the line it
    // prints after the last broadcast marks the log as complete up to there.
    auto const log_path = bench.install.dir.path / "logs" / "server.log";
    std::string log;
    EXPECT_TRUE(ward::testing::eventually([&] {
        log = ward::testing::read_text(log_path);
        return log.find("The server will shut down in 0 seconds.") != std::string::npos;
    })) << log;
    auto const first = log.find("Server stopping in 0s");
    EXPECT_NE(first, std::string::npos) << "the players were told";
    EXPECT_EQ(log.find("Server stopping in 0s", first + 1), std::string::npos) << "once: " << log;
    std::size_t broadcasts = 0;
    for (auto at = log.find("ANNOUNCE"); at != std::string::npos; at = log.find("ANNOUNCE", at + 1))
        ++broadcasts;
    EXPECT_EQ(broadcasts, 1u) << "one broadcast, and no empty one: " << log;
}

TEST(RealGracefulStop, a_server_that_ignores_the_shutdown_is_killed_after_the_wait_and_the_stop_is_unconfirmed)
{
    // It answers the save without writing anything, and answers the shutdown without leaving; the world on disk is
    // the one from before the session. The exit wait is waited out, so it is a short one.
    auto policy = testing::RealBench::real_policy();
    policy.exit_timeout = testing::waited_out_exit;
    testing::RealBench bench { "ignore_shutdown=true\nsave=pretend\n", policy };
    std::string const guid = "0123456789ABCDEF0123456789ABCDEF";
    fs::create_directories(bench.install.saves_root() / guid);
    ward::testing::write_text(bench.install.saves_root() / guid / "Level.sav", "the old world");
    fs::last_write_time(bench.install.saves_root() / guid / "Level.sav", fs::file_time_type::clock::now() - 1h);
    ASSERT_TRUE(bench.launch());
    bench.actor->state.set(InstanceState::running());
    auto pid = static_cast<pid_t>(bench.actor->live_process->pid());
    rt::log::Capture capture;
    auto started = std::chrono::steady_clock::now();
    auto [result, states] = stop_gracefully(bench);
    EXPECT_GE(std::chrono::steady_clock::now() - started, bench.actor->policy.exit_timeout) << "the whole wait before the kill";
    EXPECT_EQ(result, StopResult::Unconfirmed);
    EXPECT_EQ(states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::Force, StopPhase::VerifyingSave }));
    EXPECT_TRUE(capture.mentions("server did not exit in time; killing the process tree"));
    EXPECT_TRUE(capture.mentions("save verification: Level.sav was not rewritten during the stop sequence"));
    EXPECT_TRUE(capture.mentions("this stop could not confirm the world was written; the save on disk may be older than the session that just ended"));
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = false, .world_present = true, .save_requested = true, .forced = true }));
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_EQ(bench.actor->current_state(), InstanceState::stopped());
}

TEST(RealGracefulStop, an_adopted_server_that_leaves_on_request_without_a_code_is_a_clean_stop)
{
    testing::RealBench bench;
    ASSERT_TRUE(bench.launch_and_adopt());
    bench.actor->state.set(InstanceState::running());
    rt::log::Capture capture;
    auto [result, states] = stop_gracefully(bench);
    EXPECT_EQ(result, StopResult::Clean);
    EXPECT_EQ(states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::VerifyingSave }));
    EXPECT_FALSE(capture.mentions("wait_exit failed")) << "an adopted server's missing exit code is not a failed wait";
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = true, .forced = false }));
}

TEST(RealForcedStop, kills_the_server_at_once_without_a_save)
{
    testing::RealBench bench;
    ASSERT_TRUE(bench.launch());
    bench.actor->state.set(InstanceState::running());
    auto pid = static_cast<pid_t>(bench.actor->live_process->pid());
    auto states = stop_forcefully(bench);
    EXPECT_EQ(states, (std::vector<InstanceState> { InstanceState::stopping(StopPhase::Force), InstanceState::stopped() }));
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_TRUE(bench.install.level_saves().empty()) << "no save was asked for";
    EXPECT_TRUE(bench.drain_notes().empty());
    EXPECT_EQ(bench.handle->install_permits->available(), 1u);
}

TEST(RealForcedStop, a_tree_that_outlives_its_kill_leaves_broken_and_refuses_the_next_stop)
{
    testing::RealBench bench { "", testing::RealBench::real_policy(), testing::outlived_kill_budget };
    ASSERT_TRUE(bench.launch_and_adopt());
    bench.actor->state.set(InstanceState::running());
    auto stranger = bench.launch_stranger();
    auto states = stop_forcefully(bench);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], InstanceState::stopping(StopPhase::Force));
    ASSERT_TRUE(states[1].is<state::Broken>());
    EXPECT_NE(states[1].get_if<state::Broken>()->reason.find("could not be confirmed down"), std::string::npos);
    EXPECT_TRUE(bench.actor->stuck_tree);
    EXPECT_FALSE(bench.actor->live_process);
    EXPECT_EQ(bench.handle->install_permits->available(), 0u);
    EXPECT_TRUE(testing::process_alive(stranger));

    rt::log::Capture capture;
    auto [result, again] = stop_gracefully(bench);
    EXPECT_EQ(result, StopResult::StillRunning);
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(capture.mentions("StopGraceful refused: a previous kill could not bring this instance's process tree down"));
}

} // namespace
} // namespace ward::instance
