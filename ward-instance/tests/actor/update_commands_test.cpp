#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/update_commands.h>
#include <ward/rt/log.h>

namespace ward::instance {
namespace update_commands_tests {

using testing::ActorBench;

std::vector<std::string> names(std::deque<ActorCommand> const& commands)
{
    std::vector<std::string> out;
    for (auto const& command : commands)
        out.emplace_back(command.name());
    return out;
}

struct ServedCase {
    char const* what;
    ActorCommand command;
    bool park;
    bool start_parked_before;
    Served served;
    std::vector<std::string> parked_after;
    bool stop_arrived;
    char const* logged; // A line the rule writes; empty for none.
};

TEST(UpdateCommands, each_command_during_a_wait_is_parked_applied_or_dropped_by_its_rule)
{
    ServedCase const cases[] = {
        { "a second Update", command::Update {}, true, false, Served::KeepWaiting, {}, false,
            "Update ignored: it was queued while the update pipeline was already running" },
        { "a stop on an empty queue", command::StopGraceful {}, true, false, Served::KeepWaiting, {}, true,
            "Stop received while the update is running: the update finishes first; the server will not be relaunched afterwards" },
        { "a stop behind a parked Start", command::StopForce {}, false, true, Served::KeepWaiting, { "Start", "StopForce" }, true, "" },
        { "Shutdown", command::Shutdown {}, true, false, Served::Cancel, {}, false, "" },
        { "a setting behind a parked Start", command::SetAutoRestart { .enabled = false }, false, true, Served::KeepWaiting, { "Start", "SetAutoRestart" },
            false, "queued behind a command this update has already parked; it is answered in the order it was sent" },
        { "Start while parking", command::Start {}, true, false, Served::KeepWaiting, { "Start" }, false,
            "queued behind this update: it is held until the update ends, and answered before anything sent after it" },
        { "Install while parking", command::Install {}, true, false, Served::KeepWaiting, { "Install" }, false, "" },
        { "Start while dropping", command::Start {}, false, false, Served::KeepWaiting, {}, false, "ignored: this instance is still updating" },
        { "a setting on an empty queue", command::SetRssThreshold { .mb = 512 }, false, false, Served::KeepWaiting, {}, false, "" },
    };
    for (auto const& served : cases) {
        SCOPED_TRACE(served.what);
        ActorBench bench;
        if (served.start_parked_before)
            bench.actor->parked.push_back(command::Start {});
        UpdateRun run { .was_running = true, .stop_arrived = false, .phase = "downloading the depot", .park = served.park };
        rt::log::Capture capture;
        EXPECT_EQ(serve_mailbox_during_update(*bench.actor, run, served.command), served.served);
        EXPECT_EQ(names(bench.actor->parked), served.parked_after);
        EXPECT_EQ(run.stop_arrived, served.stop_arrived);
        if (*served.logged) {
            EXPECT_TRUE(capture.mentions(served.logged));
        }
    }
    ActorBench applied;
    UpdateRun run { .was_running = false, .stop_arrived = false, .phase = "downloading the depot", .park = false };
    (void)serve_mailbox_during_update(*applied.actor, run, command::SetRssThreshold { .mb = 512 });
    (void)serve_mailbox_during_update(*applied.actor, run, command::SetAutoRestart { .enabled = false });
    EXPECT_EQ(applied.actor->spec.rss_restart_mb, 512u) << "applied at once on an empty queue";
    EXPECT_FALSE(applied.actor->auto_restart);
}

TEST(UpdateCommands, the_last_decision_drops_updates_applies_settings_parks_the_first_start_and_stops_taking)
{
    ActorBench bench;
    for (ActorCommand command : { ActorCommand { command::Update {} }, ActorCommand { command::SetRssThreshold { .mb = 100 } }, ActorCommand { command::Start {} },
             ActorCommand { command::StopGraceful {} } })
        ASSERT_EQ(bench.handle->try_send(command), rt::SendStatus::Sent);
    UpdateRun run { .was_running = true, .stop_arrived = false, .phase = {}, .park = false };
    EXPECT_FALSE(bench.run(take_last_decision(*bench.actor, run)));
    EXPECT_EQ(names(bench.actor->parked), std::vector<std::string> { "Start" });
    EXPECT_EQ(bench.actor->spec.rss_restart_mb, 100u);
    EXPECT_FALSE(run.stop_arrived) << "the StopGraceful behind the Start stays in the mailbox";
    EXPECT_EQ(bench.actor->mailbox.size(), 1u);
    EXPECT_EQ(bench.handle->received_commands(), 3u);
}

TEST(UpdateCommands, a_stop_or_a_shutdown_waiting_at_the_last_decision_prevents_the_relaunch)
{
    {
        ActorBench bench;
        ASSERT_EQ(bench.handle->try_send(command::StopForce {}), rt::SendStatus::Sent);
        UpdateRun run { .was_running = true, .stop_arrived = false, .phase = {}, .park = false };
        EXPECT_FALSE(bench.run(take_last_decision(*bench.actor, run)));
        EXPECT_TRUE(run.stop_arrived);
        EXPECT_TRUE(bench.actor->parked.empty());
        bench.run(finish_update(*bench.actor, run));
        EXPECT_EQ(bench.state(), InstanceState::stopped());
        EXPECT_TRUE(bench.processes->launches().empty());
    }
    {
        ActorBench bench { { .initial = InstanceState::updating(UpdatePhase::VerifyingBuild) } };
        ASSERT_EQ(bench.handle->try_send(command::Shutdown {}), rt::SendStatus::Sent);
        UpdateRun run { .was_running = true, .stop_arrived = false, .phase = {}, .park = false };
        EXPECT_TRUE(bench.run(take_last_decision(*bench.actor, run)));
        EXPECT_EQ(bench.state(), InstanceState::stopped());
    }
}

} // namespace update_commands_tests
} // namespace ward::instance
