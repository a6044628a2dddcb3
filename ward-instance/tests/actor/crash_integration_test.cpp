#include "actor/real_server.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/crash.h>
#include <ward/instance/actor/stop.h>
#include <ward/instance/actor/watchdogs.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_steam_ops.h>

// The helpers live in a namespace of this file's own: the tests are built as unity sources.
namespace ward::instance::crash_integration_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Waits for the server's exit (within `budget`), then asks the exit check, which must report it gone.
asio::awaitable<bool> until_gone(Actor& actor, std::chrono::milliseconds budget)
{
    auto watch = actor.live_process->exit_watch();
    auto deadline = rt::Deadline::in(budget);
    auto first = co_await rt::first_ready(watch, deadline);
    if (!first || *first != 0)
        co_return false;
    auto report = co_await exit_check(actor);
    co_return report.kind == CheckReport::Kind::ServerGone;
}

TEST(RealCrash, a_server_that_crashes_is_restarted_after_the_backoff)
{
    // The server crashes once it runs and the test names it; its relaunch, another pid, runs on.
    ward::testing::TempDir flags { "crash-flag" };
    auto const crash_file = flags.path / "crash.pid";
    testing::RealBench bench { "crash_pid_file=" + crash_file.string() + "\ncrash_exit_code=3\n" };
    bench.settle_ports_for_start();
    auto const rest = bench.actor->spec.ports.rest;
    auto steam = std::make_shared<ward::testing::FakeSteamOps>();
    steam->answers.installed_buildid.set_default(core::CoreErrorOr<std::optional<std::uint64_t>> { std::uint64_t { 58000 } });
    bench.actor->steam = steam;

    ASSERT_TRUE(bench.launch());
    ASSERT_EQ(bench.actor->spec.ports.rest, rest);
    bench.actor->state.set(InstanceState::running());
    auto const crashed_pid = bench.actor->live_process->pid();
    ward::testing::write_text(crash_file, std::to_string(crashed_pid));
    ASSERT_TRUE(bench.run(until_gone(*bench.actor, testing::fault_budget)));

    rt::log::Capture capture;
    auto [outcome, states] = bench.run(testing::recording_states(*bench.actor, handle_crash(*bench.actor)));
    EXPECT_EQ(outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(states, (std::vector<InstanceState> { InstanceState::crashed(1), InstanceState::starting(), InstanceState::running() }));
    EXPECT_TRUE(capture.mentions("server crashed; restarting after backoff"));
    std::vector<std::optional<std::uint32_t>> codes;
    for (auto const& n : bench.drain_notes())
        if (auto const* exited = n.get_if<note::Exited>())
            codes.push_back(exited->exit_code);
    EXPECT_EQ(codes, std::vector<std::optional<std::uint32_t>> { 3u }) << "the code the server died with";
    ASSERT_TRUE(bench.actor->live_process);
    auto const pid = bench.actor->live_process->pid();
    EXPECT_NE(pid, crashed_pid);

    auto stop = [](Actor& actor) -> asio::awaitable<int> {
        co_await stop_force(actor);
        co_return 0;
    };
    bench.run(stop(*bench.actor));
    EXPECT_TRUE(testing::gone_within(static_cast<pid_t>(pid)));
}

} // namespace
} // namespace ward::instance::crash_integration_tests
