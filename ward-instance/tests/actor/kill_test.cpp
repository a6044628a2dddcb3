#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/kill.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/log.h>

namespace ward::instance {
namespace {

using testing::ActorBench;
using ward::testing::FakeServer;
using ward::testing::FakeServerProcess;

core::CoreError ordinary_kill_error(std::string detail = "kill of process group 4000 failed: Operation not permitted")
{
    return proc::proc_error_to_core(proc::ProcError::kill(std::move(detail)));
}

struct KillCase {
    ActorBench bench;
    std::shared_ptr<FakeServer> server = bench.processes->new_server();
    FakeServerProcess process { server };

    std::expected<void, std::string> kill() { return bench.run(kill_tree_verified(process, bench.actor->instance)); }
};

std::vector<rt::log::Event> stop_events(rt::log::Capture const& capture) { return capture.events_for("ward_core::actor::machine::stop"); }

TEST(KillTreeVerified, a_first_failure_then_a_success_is_a_success_with_one_error_and_one_warning)
{
    KillCase k;
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    rt::log::Capture capture;
    EXPECT_TRUE(k.kill());
    auto events = stop_events(capture);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, rt::log::Level::Error);
    EXPECT_EQ(events[0].message, "kill_tree failed; retrying once");
    EXPECT_EQ(events[0].field("instance"), k.bench.actor->instance);
    EXPECT_EQ(events[1].level, rt::log::Level::Warn);
    EXPECT_EQ(events[1].message, "the retried kill_tree succeeded");
    EXPECT_EQ(events[1].field("error"), ordinary_kill_error().text());
    EXPECT_EQ(k.server->kills(), 2u);
}

TEST(KillTreeVerified, two_ordinary_failures_with_the_tree_gone_are_a_success)
{
    KillCase k;
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    k.server->kill_answers.push(core::fail(ordinary_kill_error("second")));
    k.server->exit_with(0);
    rt::log::Capture capture;
    EXPECT_TRUE(k.kill());
    EXPECT_TRUE(capture.mentions("kill_tree reported a failure but the process tree is gone; treating it as stopped"));
}

TEST(KillTreeVerified, two_ordinary_failures_with_the_root_running_are_still_running)
{
    KillCase k;
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    k.server->kill_answers.push(core::fail(ordinary_kill_error("second")));
    auto killed = k.kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "the server's process tree could not be killed (process error: kill error: kill of process group 4000 failed: Operation "
                              "not permitted) and is still running");
}

TEST(KillTreeVerified, an_exited_root_with_a_live_descendant_is_still_running)
{
    // Mended: the root's exit alone never settles the kill; the tree's count does.
    KillCase k;
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    k.server->kill_answers.push(core::fail(ordinary_kill_error("second")));
    k.server->exit_with(0);
    k.server->set_descendants_alive(true);
    auto killed = k.kill();
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().find("could not be killed"), std::string::npos) << killed.error();
}

TEST(KillTreeVerified, an_unreadable_count_is_unverified)
{
    KillCase k;
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    k.server->kill_answers.push(core::fail(ordinary_kill_error("second")));
    k.server->exit_with(0);
    k.server->count_answers.push(core::fail(ward::testing::count_unreadable(k.server->pid())));
    rt::log::Capture capture;
    auto killed = k.kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "the server's process tree could not be confirmed down (process error: kill error: kill of process group 4000 failed: "
                              "Operation not permitted), so something of ours may still be holding the world open");
    EXPECT_TRUE(capture.mentions("the kill failed and the process tree's count cannot be read; the kill is unverified"));
}

TEST(KillTreeVerified, one_unverified_attempt_is_never_overridden_by_a_gone_root)
{
    KillCase k;
    k.server->kill_answers.push(core::fail(ward::testing::kill_unverified("job object terminated but 1 process(es) were still in it after 10s")));
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    k.server->exit_with(0);
    rt::log::Capture capture;
    auto killed = k.kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "the server's process tree could not be confirmed down (process error: kill unverified: job object terminated but 1 "
                              "process(es) were still in it after 10s), so something of ours may still be holding the world open");
    EXPECT_TRUE(capture.mentions("the kill was not confirmed down at the tree level; refusing to override that with the root-only liveness check"));
    EXPECT_EQ(k.server->count_answers.calls(), 0u) << "the tree's liveness is not asked after an unverified attempt";
}

TEST(KillTreeVerified, an_unverified_second_attempt_counts_too)
{
    KillCase k;
    k.server->kill_answers.push(core::fail(ordinary_kill_error()));
    k.server->kill_answers.push(core::fail(ward::testing::kill_unverified("job object terminated but its process count could not be read")));
    k.server->exit_with(0);
    auto killed = k.kill();
    ASSERT_FALSE(killed);
    EXPECT_NE(killed.error().find("could not be confirmed down (process error: kill error:"), std::string::npos) << "the first error is named";
}

TEST(IsKillUnverified, follows_the_cause)
{
    EXPECT_TRUE(is_kill_unverified(ward::testing::kill_unverified("x")));
    EXPECT_FALSE(is_kill_unverified(ordinary_kill_error()));
    EXPECT_FALSE(is_kill_unverified(core::CoreError::proc("kill unverified: spelled out but not converted")));
}

TEST(RecordStuckTree, ends_broken_parks_the_process_and_replaces_an_earlier_one)
{
    ActorBench bench;
    auto first = bench.give_live_server();
    rt::log::Capture capture;
    bench.run(record_stuck_tree(*bench.actor, std::move(bench.actor->live_process), "the server's process tree could not be killed (x) and is still running"));
    auto const reason = "the server's process tree could not be killed (x) and is still running. Hostwarden is not treating this instance as stopped: "
                        "a server that is still running holds the world open, and backups, restores and migrations stay refused until it is gone. "
                        "End the process (the system monitor or kill on Linux) and start the instance again.";
    EXPECT_EQ(bench.state(), InstanceState::broken(reason));
    ASSERT_TRUE(bench.actor->stuck_tree);
    EXPECT_EQ(bench.actor->stuck_tree->pid(), first->pid());
    EXPECT_FALSE(bench.actor->live_process);
    EXPECT_FALSE(first->released());
    auto reaps = capture.events_for("ward_core::actor::machine::reap");
    ASSERT_EQ(reaps.size(), 1u);
    EXPECT_EQ(reaps[0].message, "the server process tree outlived its kill");
    EXPECT_EQ(reaps[0].field("reason"), reason);
    EXPECT_TRUE(bench.actor->install_permit) << "a stuck tree keeps the install directory shut";

    auto second = bench.give_live_server();
    bench.run(record_stuck_tree(*bench.actor, std::move(bench.actor->live_process), "again"));
    EXPECT_TRUE(first->released()) << "the earlier stuck process was dropped";
    EXPECT_EQ(bench.actor->stuck_tree->pid(), second->pid());
}

} // namespace
} // namespace ward::instance
