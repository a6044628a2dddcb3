#include "actor/real_server.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/kill.h>
#include <ward/rt/log.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

TEST(RealVerifiedKill, a_launched_server_is_killed_and_proven_down)
{
    testing::RealBench bench;
    ASSERT_TRUE(bench.launch());
    auto pid = static_cast<pid_t>(bench.actor->live_process->pid());
    auto killed = bench.run(kill_tree_verified(*bench.actor->live_process, bench.actor->instance));
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_TRUE(testing::gone_within(pid));
    auto count = bench.run(bench.actor->live_process->active_count());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
}

TEST(RealVerifiedKill, a_tree_that_outlives_its_kill_leaves_the_instance_broken_with_the_tree_recorded)
{
    // An adopted server, and a second server of the same install that is not in its tree: the adopted kill's
    // sweep finds it and cannot vouch for the install, so neither attempt is verified.
    testing::RealBench bench { "", testing::RealBench::real_policy(), testing::outlived_kill_budget };
    ASSERT_TRUE(bench.launch_and_adopt());
    auto adopted = static_cast<pid_t>(bench.actor->live_process->pid());
    auto stranger = bench.launch_stranger();
    rt::log::Capture capture;
    auto process = std::move(bench.actor->live_process);
    auto killed = bench.run(kill_tree_verified(*process, bench.actor->instance));
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().find("the server's process tree could not be confirmed down (process error: kill unverified: the adopted job object is "
                                  "empty but 1 server process(es) under "),
        std::string::npos)
        << killed.error();
    EXPECT_TRUE(capture.mentions("kill_tree failed; retrying once"));
    EXPECT_TRUE(capture.mentions("kill_tree failed again"));
    bench.run(record_stuck_tree(*bench.actor, std::move(process), killed.error()));
    auto state = bench.actor->current_state();
    ASSERT_TRUE(state.is<state::Broken>()) << state.text();
    EXPECT_EQ(state.get_if<state::Broken>()->reason, stuck_tree_reason(killed.error()));
    ASSERT_TRUE(bench.actor->stuck_tree);
    EXPECT_EQ(bench.actor->stuck_tree->pid(), static_cast<std::uint32_t>(adopted));
    EXPECT_TRUE(bench.actor->install_permit) << "restores and migrations stay refused";
    EXPECT_EQ(bench.handle->install_permits->available(), 0u);
    EXPECT_TRUE(testing::process_alive(stranger)) << "a process outside the tree is never ended";
}

} // namespace
} // namespace ward::instance
