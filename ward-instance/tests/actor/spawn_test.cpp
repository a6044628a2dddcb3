/*
 * Tests how an actor is built from its spawn data and how handles talk to it. The first test lets
 * spawn_actor start the run loop on a runtime; the others hold the actor still, through ActorBench
 * or make_actor, and look at its fields or pull commands with next_command by hand. Commands
 * travel through a bounded mailbox, while specs and saved settings travel through watches that
 * keep just the latest value. Handles share one mailbox, one set of cells and one set of install
 * permits, and the actor lives until the last mailbox sender is gone.
 */
#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/run_loop.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>
#include <ward/testing/eventually.h>
#include <ward/testing/run.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
using testing::ActorBench;

using ward::testing::eventually;

// Leaves `findings` and `install_permits` as they are by default; a test that needs an adopted
// server or a shared permit fills them in before the spawn is moved into make_actor.
ActorSpawn plain_spawn(std::filesystem::path install_dir, InstanceState initial = InstanceState::stopped())
{
    ActorSpawn spawn;
    spawn.spec = testing::test_spec(std::move(install_dir));
    spawn.initial_state = std::move(initial);
    spawn.policy = testing::short_policy();
    return spawn;
}

TEST(SpawnActor, the_run_loop_counts_commands_and_ends_with_the_mailbox)
{
    ward::testing::TempDir install { "spawn" };
    rt::Runtime runtime { 1 };
    // Declared after the runtime so that it is destroyed first, while the executor it uses still
    // exists.
    rt::TaskScope tasks { runtime.executor(), "actors" };
    rt::log::Capture capture;
    auto handle = spawn_actor(tasks, plain_spawn(install.path, InstanceState::not_installed()));
    EXPECT_EQ(handle.current_state(), InstanceState::not_installed());
    EXPECT_EQ(handle.pid(), 0u);
    ActorCommand first = command::SetAutoRestart { .enabled = false };
    ASSERT_EQ(handle.try_send(first), rt::SendStatus::Sent);
    ActorCommand second = command::Install {};
    ASSERT_EQ(handle.try_send(second), rt::SendStatus::Sent);
    // The loop runs on the runtime's thread, so the count is polled until both commands have been
    // taken.
    ASSERT_TRUE(eventually([&] { return handle.received_commands() == 2; }));
    EXPECT_EQ(tasks.active(), 1u);

    // The senders are dropped one at a time: the first handle, its clone, then a bare copy of the
    // mailbox sender. The task has to stay active until the third is gone.
    auto keeper = clone_actor_handle(handle);
    handle = ActorHandle {};
    EXPECT_EQ(tasks.active(), 1u) << "a clone still holds the mailbox open";
    auto mailbox = keeper.mailbox;
    keeper = ActorHandle {};
    EXPECT_EQ(tasks.active(), 1u) << "a copy of the mailbox sender still holds it open";
    mailbox = rt::MailboxSender<ActorCommand> {};
    ASSERT_TRUE(tasks.wait_idle(ward::testing::eventually_budget)) << "the actor ends once its last sender is gone";
    EXPECT_TRUE(capture.mentions("instance actor task exiting"));
}

TEST(SpawnActor, sends_fail_once_the_actor_has_ended)
{
    ActorBench bench;
    // A copy of the handle, so it keeps its own sender while the actor is destroyed below.
    auto handle = *bench.handle;
    bench.actor.reset(); // The actor's end drops the mailbox receiver.
    ActorCommand start = command::Start {};
    EXPECT_EQ(handle.try_send(start), rt::SendStatus::Closed);
    // The waiting send must also come back with false; without a receiver it would otherwise wait
    // for ever.
    EXPECT_FALSE(ward::testing::run(handle.send(start)));
}

TEST(SpawnActor, a_seventeenth_command_waits_for_room_and_none_is_dropped)
{
    ActorBench bench;
    auto& handle = *bench.handle;
    // Sixteen commands fill the mailbox exactly, numbered 0 to 15 so that order and loss can be
    // seen afterwards.
    for (int i = 0; i < 16; ++i) {
        ActorCommand command = command::SetRssThreshold { .mb = static_cast<std::uint32_t>(i) };
        ASSERT_EQ(handle.try_send(command), rt::SendStatus::Sent) << i;
    }
    ActorCommand extra = command::SetRssThreshold { .mb = 16 };
    // A refused try_send has to leave `extra` intact, because the same object is sent again below
    // and must arrive as 16.
    EXPECT_EQ(handle.try_send(extra), rt::SendStatus::Full);

    // The blocked send needs a runtime of its own, since this thread goes on to drive the actor
    // through bench.run.
    rt::Runtime runtime { 1 };
    auto sending = boost::asio::co_spawn(runtime.executor(), handle.send(extra), boost::asio::use_future);
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout) << "the sender waits while the mailbox is full";
    // Taking command 0 frees one place, which the waiting 16 fills. Commands 1 to 16 are then
    // left, so the loop below again runs sixteen times, and the total received is 17.
    auto taken = bench.run(next_command(*bench.actor));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, ActorCommand { command::SetRssThreshold { .mb = 0 } });
    EXPECT_TRUE(sending.get()) << "room made, the waiting command went in";
    std::vector<std::uint32_t> order;
    for (int i = 0; i < 16; ++i) {
        auto next = bench.run(next_command(*bench.actor));
        ASSERT_TRUE(next);
        // get_if gives a pointer and `mb` is an optional, so the leading star unwraps the
        // optional, not the pointer.
        order.push_back(*next->get_if<command::SetRssThreshold>()->mb);
    }
    EXPECT_EQ(order.back(), 16u);
    EXPECT_EQ(handle.received_commands(), 17u);
}

TEST(SpawnActor, parked_commands_come_first_and_are_not_counted)
{
    ActorBench bench;
    ActorCommand sent = command::Start {};
    ASSERT_EQ(bench.handle->try_send(sent), rt::SendStatus::Sent);
    // Put straight into the parked queue, after Start was sent, to show that parked commands
    // overtake the mailbox. The count stays at 0 although Start is already waiting, since a
    // command is counted when it is taken out and not when it is sent.
    bench.actor->parked.push_back(command::StopGraceful {});
    auto first = bench.run(next_command(*bench.actor));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is<command::StopGraceful>());
    EXPECT_EQ(bench.handle->received_commands(), 0u) << "a parked command was counted when it arrived";
    auto second = bench.run(next_command(*bench.actor));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is<command::Start>());
    EXPECT_EQ(bench.handle->received_commands(), 1u);
}

TEST(SpawnActor, publish_spec_twice_leaves_only_the_second_for_the_actor)
{
    ActorBench bench;
    EXPECT_FALSE(bench.actor->spec_watch.has_changed()) << "the spawn spec counts as seen";
    auto first = bench.actor->spec;
    first.max_players = 20;
    auto second = bench.actor->spec;
    second.max_players = 24;
    // Two different publishing functions write to the same watch. The actor has not looked in
    // between, so the spec with 20 players is overwritten and only the one with 24 is seen.
    publish_spec(*bench.handle, first);
    publish_spec_swap(*bench.handle, second);
    ASSERT_TRUE(bench.actor->spec_watch.has_changed());
    EXPECT_EQ(bench.actor->spec_watch.take().max_players, 24);
    EXPECT_FALSE(bench.actor->spec_watch.has_changed());
}

TEST(SpawnActor, an_adopted_server_sets_the_pid_and_takes_the_permit_without_waiting)
{
    ward::testing::FakeProcessControl processes;
    {
        auto server = processes.new_server();
        // The bench's actor adopts a live server, so the only permit is taken while the actor is
        // being built, leaving 0 available.
        ActorBench bench { ActorBench::Options { .initial = InstanceState::running(), .live_process = std::make_unique<ward::testing::FakeServerProcess>(server) } };
        EXPECT_EQ(bench.handle->pid(), server->pid());
        EXPECT_TRUE(bench.actor->install_permit);
        EXPECT_EQ(bench.handle->install_permits->available(), 0u);
        EXPECT_FALSE(bench.actor->settings_watch.has_changed()) << "the saved-settings version counts as seen";
    }
    {
        // A world operation holds the instance's permit while the actor is registered again with its adopted server.
        auto permits = InstallPermits::make(1);
        auto world_op = permits->try_acquire();
        ASSERT_TRUE(world_op);
        ward::testing::TempDir install { "adopted" };
        auto spawn = plain_spawn(install.path, InstanceState::running());
        spawn.findings.live_process = std::make_unique<ward::testing::FakeServerProcess>(processes.new_server());
        spawn.install_permits = permits;
        // The permit is already held elsewhere, so waiting for it here would block for good:
        // world_op is released by this same thread further down.
        auto [actor, handle] = make_actor(std::move(spawn));
        EXPECT_FALSE(actor->install_permit) << "the actor starts without the permit; it does not wait for it";
        world_op.reset();
        // The returned permit stays free, because building the actor left no request for it
        // behind.
        EXPECT_EQ(permits->available(), 1u);
    }
    {
        // An orphan has no process object, only a record with a pid and a way to ask whether it
        // still runs. That is enough to publish the pid and take the permit.
        ActorBench bench { ActorBench::Options { .orphan = OrphanRecord { .pid = 4242, .still_running = [] { return true; } } } };
        EXPECT_EQ(bench.handle->pid(), 4242u) << "the orphan's recorded pid";
        EXPECT_TRUE(bench.actor->install_permit);
    }
    {
        ActorBench bench { ActorBench::Options { .quarantine = std::string { "shared install" } } };
        EXPECT_EQ(bench.handle->pid(), 0u);
        EXPECT_TRUE(bench.actor->install_permit) << "a quarantined profile keeps the install directory shut";
    }
    {
        ActorBench bench;
        EXPECT_FALSE(bench.actor->install_permit);
        EXPECT_EQ(bench.handle->install_permits->available(), 1u);
    }
}

TEST(SpawnActor, an_adopted_server_whose_earlier_run_had_begun_a_stop_has_that_stop_parked_first)
{
    ward::testing::FakeProcessControl processes;
    ward::testing::TempDir install { "adopted" };
    for (bool const stop_requested : { true, false }) {
        SCOPED_TRACE(stop_requested);
        auto spawn = plain_spawn(install.path, InstanceState::running());
        spawn.findings.live_process = std::make_unique<ward::testing::FakeServerProcess>(processes.new_server());
        spawn.findings.stop_requested = stop_requested;
        auto [actor, handle] = make_actor(std::move(spawn));
        // The flag follows the finding in both passes, and only the pass with a begun stop queues
        // a StopGraceful, which next_command will hand out before anything in the mailbox.
        EXPECT_EQ(actor->shutdown_requested, stop_requested) << "an exit without a code is then the stop";
        if (stop_requested) {
            ASSERT_EQ(actor->parked.size(), 1u);
            EXPECT_EQ(actor->parked.front(), ActorCommand { command::StopGraceful {} });
        } else {
            EXPECT_TRUE(actor->parked.empty());
        }
    }
    // Without a server there is nothing to finish.
    auto spawn = plain_spawn(install.path, InstanceState::stopped());
    // The same finding without a live process must be ignored, or a stopped instance would begin
    // with a stop command.
    spawn.findings.stop_requested = true;
    auto [actor, handle] = make_actor(std::move(spawn));
    EXPECT_TRUE(actor->parked.empty());
    EXPECT_FALSE(actor->shutdown_requested);
}

TEST(SpawnActor, a_clone_has_its_own_state_receiver_from_the_seen_version)
{
    ActorBench bench;
    auto& handle = *bench.handle;
    bench.actor->state.set(InstanceState::starting());
    auto clone = clone_actor_handle(handle);
    // A clone starts from the version its source has seen. Had it started from the current one,
    // the change to `starting` would be lost to it.
    EXPECT_TRUE(clone.state.has_changed()) << "the original had not seen it either";
    (void)handle.state.take();
    EXPECT_TRUE(clone.state.has_changed()) << "taking on one receiver marks only that one";
    EXPECT_EQ(clone.state.take(), InstanceState::starting());
    // Compares identity: the clone points at the same cells and permits, so a pid or a permit
    // change shows through either handle.
    EXPECT_EQ(clone.cells, handle.cells);
    EXPECT_EQ(clone.install_permits, handle.install_permits);
    ASSERT_EQ(clone.try_send(ActorCommand { command::Start {} }), rt::SendStatus::Sent);
    EXPECT_EQ(bench.actor->mailbox.size(), 1u) << "one mailbox";
    // Published through the clone and seen by the actor, so the settings watch is shared as well;
    // only the position in the state watch is separate.
    publish_saved_settings(clone, core::ini::IniDoc {});
    EXPECT_TRUE(bench.actor->settings_watch.has_changed());
}

} // namespace
} // namespace ward::instance
