#include "actor/real_server.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_steam_ops.h>

// A server that outlived the run that launched it, taken back under its keeper, then ended: by an in-game shutdown,
// which is a stop, or by a kill, which is a crash. The helpers live in a namespace of this file's own: the tests
// are built as unity sources.
namespace ward::instance::adopted_exit_integration_tests {
namespace {

using namespace std::chrono_literals;
using testing::fault_budget;

std::vector<std::optional<std::uint32_t>> exit_codes(std::vector<ActorNote> const& notes)
{
    std::vector<std::optional<std::uint32_t>> codes;
    for (auto const& n : notes)
        if (auto const* exited = n.get_if<note::Exited>())
            codes.push_back(exited->exit_code);
    return codes;
}

/// Reads notes until an exit note arrived; answers every note read.
std::vector<ActorNote> notes_until_exit(testing::RealBench& bench)
{
    std::vector<ActorNote> seen;
    ward::testing::eventually([&] {
        while (auto n = bench.notes->try_recv()) {
            seen.push_back(std::move(*n));
            if (seen.back().is<note::Exited>())
                return true;
        }
        return false;
    });
    return seen;
}

TEST(RealAdoptedExit, an_adopted_servers_exit_is_a_stop_or_a_crash_by_the_status_its_keeper_kept)
{
    enum class End { InGameShutdown, Kill };
    struct Case {
        char const* name;
        End end;
        std::uint32_t code;
    };
    for (auto const& c : std::vector<Case> {
             { "an in-game shutdown ends it with status 0: stopped, and it stays stopped", End::InGameShutdown, 0 },
             { "a kill -9: a crash, recovered", End::Kill, 128 + SIGKILL },
         }) {
        SCOPED_TRACE(c.name);
        auto policy = testing::RealBench::real_policy();
        // NB: a probe that lands while the fake server has closed its REST port on the way out counts as unanswered,
        // which makes even an exit with 0 a crash; the probes are not under test here.
        policy.health_interval = 600s;
        testing::RealBench bench { "", policy };
        bench.settle_ports_for_start();
        auto steam = std::make_shared<ward::testing::FakeSteamOps>();
        steam->answers.installed_buildid.set_default(core::CoreErrorOr<std::optional<std::uint64_t>> { std::uint64_t { 58000 } });
        bench.actor->steam = steam;
        ASSERT_TRUE(bench.launch_and_adopt(testing::RealBench::Keeper::Kept));
        auto const pid = static_cast<pid_t>(bench.actor->live_process->pid());
        auto const rest = bench.actor->spec.ports.rest;
        auto const password = bench.install.password;
        bench.actor->state.set(InstanceState::running());
        rt::log::Capture capture;
        bench.run_loop();

        if (c.end == End::InGameShutdown) {
            // Another REST client (an admin's tool, RCON, the game's own /Shutdown), not the actor.
            auto admin = std::make_shared<api::RestClient>(rest, password, api::RestProfile::control());
            auto asked = bench.run(admin->shutdown("bye", 0));
            ASSERT_TRUE(asked) << asked.error().text();
        } else {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        }
        auto notes = notes_until_exit(bench);
        EXPECT_EQ(exit_codes(notes), std::vector<std::optional<std::uint32_t>> { c.code }) << "the code the server ended with";
        EXPECT_TRUE(testing::gone_within(pid));

        if (c.end == End::InGameShutdown) {
            ASSERT_TRUE(bench.state_becomes(InstanceState::stopped())) << bench.handle->current_state().text();
            EXPECT_TRUE(capture.wait_for_mention("the server shut down at someone else's request", fault_budget));
            EXPECT_FALSE(capture.mentions("server crashed; restarting after backoff"));
            EXPECT_FALSE(capture.mentions("launching server process")) << "a stop is not restarted";
        } else {
            EXPECT_TRUE(capture.wait_for_mention("server crashed; restarting after backoff", fault_budget));
            ASSERT_TRUE(bench.state_becomes(InstanceState::running())) << bench.handle->current_state().text();
            EXPECT_NE(bench.handle->pid(), static_cast<std::uint32_t>(pid)) << "a new server runs";
        }
    }
}

} // namespace
} // namespace ward::instance::adopted_exit_integration_tests
