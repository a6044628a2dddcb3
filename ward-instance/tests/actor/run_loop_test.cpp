#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/instance/actor/kill.h>
#include <ward/instance/actor/run_loop.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;

/// A spawned actor over the fakes on the real clock (its policy is in milliseconds), with its note channel.
struct SpawnedActor {
    ward::testing::TempDir install { "loop" };
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    ward::testing::FakeProcessControl processes;
    std::shared_ptr<ward::testing::FakeServer> server = processes.new_server();
    std::optional<NoteReceiver> notes;
    rt::Runtime runtime { 1 };
    std::optional<rt::TaskScope> tasks;
    std::optional<ActorHandle> handle;

    explicit SpawnedActor(bool with_server = true, std::optional<std::string> quarantine = std::nullopt)
    {
        tasks.emplace(runtime.executor(), "actors");
        ActorSpawn spawn;
        spawn.spec = testing::test_spec(install.path);
        spawn.initial_state = with_server ? InstanceState::running() : InstanceState::stopped();
        spawn.seams.control = control;
        spawn.seams.process_control = std::shared_ptr<proc::ProcessControl>(&processes, [](proc::ProcessControl*) { });
        spawn.quarantine_reason = std::move(quarantine);
        spawn.policy = testing::short_policy();
        auto [sender, receiver] = make_note_channel();
        spawn.notes = std::move(sender);
        notes.emplace(std::move(receiver));
        if (with_server)
            spawn.findings.live_process = std::make_unique<ward::testing::FakeServerProcess>(server);
        handle.emplace(spawn_actor(*tasks, std::move(spawn)));
    }
    ~SpawnedActor()
    {
        handle.reset();
        tasks->wait_idle(5s);
    }

    bool send(ActorCommand command) { return handle->try_send(std::move(command)) == rt::SendStatus::Sent; }

    bool state_becomes(InstanceState wanted, std::chrono::milliseconds budget = 5s)
    {
        auto until = std::chrono::steady_clock::now() + budget;
        while (handle->current_state() != wanted) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST(RunLoop, a_stop_graceful_stops_the_server_and_the_actor_waits_for_more)
{
    SpawnedActor spawned;
    spawned.server->exit_with(0);
    ASSERT_TRUE(spawned.send(command::StopGraceful {}));
    ASSERT_TRUE(spawned.state_becomes(InstanceState::stopped()));
    EXPECT_TRUE(spawned.server->released());
    EXPECT_EQ(spawned.handle->received_commands(), 1u);
    EXPECT_EQ(spawned.handle->install_permits->available(), 1u) << "the permit is given back once no server runs";
    EXPECT_EQ(spawned.tasks->active(), 1u);
}

TEST(RunLoop, a_stop_force_kills_and_runtime_settings_are_applied)
{
    SpawnedActor spawned;
    rt::log::Capture capture;
    ASSERT_TRUE(spawned.send(command::SetRssThreshold { .mb = 4096 }));
    ASSERT_TRUE(spawned.send(command::SetAutoRestart { .enabled = false }));
    ASSERT_TRUE(spawned.send(command::StopForce {}));
    ASSERT_TRUE(spawned.state_becomes(InstanceState::stopped()));
    EXPECT_EQ(spawned.server->kills(), 1u);
    EXPECT_EQ(spawned.handle->received_commands(), 3u);
    EXPECT_TRUE(capture.mentions("memory watchdog threshold updated"));
    EXPECT_TRUE(capture.mentions("automatic restart-after-crash toggled"));
}

TEST(RunLoop, shutdown_stops_the_server_then_ends_the_actor)
{
    SpawnedActor spawned;
    spawned.server->exit_with(0);
    ASSERT_TRUE(spawned.send(command::Shutdown {}));
    ASSERT_TRUE(spawned.tasks->wait_idle(5s)) << "the actor ends";
    EXPECT_EQ(spawned.handle->current_state(), InstanceState::stopped());
    ActorCommand late = command::Start {};
    EXPECT_EQ(spawned.handle->try_send(late), rt::SendStatus::Closed);
}

TEST(RunLoop, shutdown_does_not_end_an_actor_whose_tree_outlived_its_kill)
{
    SpawnedActor spawned;
    // Two failed attempts for the forced stop, two more for the occupant re-check of the Shutdown.
    for (int attempt = 0; attempt < 4; ++attempt)
        spawned.server->kill_answers.push(core::fail(ward::testing::kill_unverified("x")));
    ASSERT_TRUE(spawned.send(command::StopForce {}));
    rt::log::Capture capture;
    ASSERT_TRUE(spawned.send(command::Shutdown {}));
    ASSERT_TRUE(spawned.state_becomes(InstanceState::broken(stuck_tree_reason(
        "the server's process tree could not be confirmed down (process error: kill unverified: x), so something of ours may still be holding the world open"))));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!capture.mentions("Shutdown cannot end this actor: its previous process tree is still running and could not be killed")
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(capture.mentions("Shutdown cannot end this actor: its previous process tree is still running and could not be killed"));
    EXPECT_EQ(spawned.tasks->active(), 1u) << "the actor goes on";
    EXPECT_EQ(spawned.handle->install_permits->available(), 0u);
}

TEST(RunLoop, commands_not_built_yet_are_refused_with_a_note)
{
    SpawnedActor spawned { false };
    ASSERT_TRUE(spawned.send(command::Install {}));
    NoteReceiver& notes = *spawned.notes;
    auto until = std::chrono::steady_clock::now() + 5s;
    std::optional<ActorNote> note;
    while (!(note = notes.try_recv()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(note);
    auto const* refused = note->get_if<note::RefusedCommand>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->command, "Install");
    EXPECT_EQ(spawned.handle->current_state(), InstanceState::stopped());
}

TEST(RunLoop, start_launches_a_stopped_instance_and_is_ignored_while_its_server_runs)
{
    SpawnedActor spawned { false };
    rt::log::Capture capture;
    ASSERT_TRUE(spawned.send(command::Start {}));
    ASSERT_TRUE(spawned.state_becomes(InstanceState::running()));
    ASSERT_EQ(spawned.processes.launches().size(), 1u);
    EXPECT_EQ(spawned.handle->pid(), spawned.processes.servers().at(0)->pid());
    ASSERT_TRUE(spawned.send(command::Start {}));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!capture.mentions("Start ignored: already running") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(capture.mentions("Start ignored: already running"));
    EXPECT_EQ(spawned.processes.launches().size(), 1u);
    std::vector<ActorNote> notes;
    while (auto note = spawned.notes->try_recv())
        notes.push_back(std::move(*note));
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(notes.front().is<note::ManualStart>());
    for (auto const& n : notes)
        EXPECT_FALSE(n.is<note::RefusedCommand>()) << "an ignored Start sends no note";
}

TEST(RunLoop, a_quarantined_profile_refuses_start)
{
    SpawnedActor spawned { false, std::string { "shares /srv/palworld with profile 2" } };
    ASSERT_TRUE(spawned.send(command::Start {}));
    auto until = std::chrono::steady_clock::now() + 5s;
    std::optional<ActorNote> note;
    while (!(note = spawned.notes->try_recv()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(note);
    ASSERT_TRUE(note->is<note::RefusedCommand>());
    EXPECT_EQ(note->get_if<note::RefusedCommand>()->reason, "this saved profile shares its install directory with another profile. Delete one profile and "
                                                           "restart Hostwarden before starting or repairing either server.");
    EXPECT_TRUE(spawned.processes.launches().empty());
}

TEST(RunLoop, the_end_of_the_mailbox_leaves_a_live_server_running)
{
    auto spawned = std::make_unique<SpawnedActor>();
    auto server = spawned->server;
    spawned.reset();
    EXPECT_TRUE(server->released());
    EXPECT_EQ(server->kills(), 0u);
    EXPECT_TRUE(server->running());
}

} // namespace
} // namespace ward::instance
