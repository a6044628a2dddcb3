/*
 * Checks how an actor reacts to commands, timer ticks and server exits, with fake processes and a
 * fake control plane in place of real servers. It drives the actor in two ways. SpawnedActor runs
 * the whole loop as a task on the real clock, so its tests send through the handle and then wait
 * for a state, a log line or a note. The ActorBench tests run a single dispatch_command or
 * supervise_once on a clock the test moves, so deadlines can be compared exactly. Fake answers and
 * log captures have to be in place before the command whose effects they serve is sent.
 */
#include "actor/actor_support.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <ward/instance/actor/kill.h>
#include <ward/instance/actor/run_loop.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>
#include <ward/testing/eventually.h>

namespace ward::instance {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

/// A spawned actor over the fakes on the real clock (its policy is in milliseconds), with its note channel.
struct SpawnedActor {
    // The order of these members matters, because they are destroyed in reverse: the handle, the
    // task scope and the runtime go before the fakes the actor works on.
    ward::testing::TempDir install { "loop" };
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    // Must be declared before the server, which it creates, and must outlive the actor, which gets
    // a pointer to it that does not own it.
    ward::testing::FakeProcessControl processes;
    std::shared_ptr<ward::testing::FakeServer> server = processes.new_server();
    std::optional<NoteReceiver> notes;
    rt::Runtime runtime { 1 };
    std::optional<rt::TaskScope> tasks;
    std::optional<ActorHandle> handle;

    // By default the actor adopts a live server and starts out Running; without one it starts out
    // Stopped. A quarantine text marks the profile as quarantined, and `unconfirmed` makes the
    // adopted server an orphan that has to be confirmed first.
    explicit SpawnedActor(bool with_server = true, std::optional<std::string> quarantine = std::nullopt, bool unconfirmed = false)
    {
        tasks.emplace(runtime.executor(), "actors");
        ActorSpawn spawn;
        spawn.spec = testing::test_spec(install.path);
        spawn.initial_state = with_server ? InstanceState::running() : InstanceState::stopped();
        spawn.seams.control = control;
        // The deleter does nothing because the fake is a member here; an ordinary shared_ptr would
        // delete an object that was not allocated on its own.
        spawn.seams.process_control = std::shared_ptr<proc::ProcessControl>(&processes, [](proc::ProcessControl*) { });
        spawn.quarantine_reason = std::move(quarantine);
        // Has to come before the unconfirmed case below, which overrides one field of this policy;
        // set later, it would put the short boot timeout back.
        spawn.policy = testing::short_policy();
        auto [sender, receiver] = make_note_channel();
        spawn.notes = std::move(sender);
        notes.emplace(std::move(receiver));
        // The actor gets its own process object over the shared fake, so the test can still make
        // the server exit and count its kills through `server`.
        if (with_server)
            spawn.findings.live_process = std::make_unique<ward::testing::FakeServerProcess>(server);
        if (unconfirmed) {
            spawn.policy.boot_timeout = ward::testing::eventually_budget; // The confirmation runs until the test's command ends it.
            spawn.findings.orphan = OrphanRecord { .pid = server->pid(), .still_running = [] { return true; } };
        }
        // Comes last, as the spawn data is moved into the actor, which may begin to run at once.
        handle.emplace(spawn_actor(*tasks, std::move(spawn)));
    }
    ~SpawnedActor()
    {
        // Giving up the handle ends the mailbox, and that ends the actor's loop. The wait after it
        // needs this order: while the handle is held, an idle actor goes on waiting for commands
        // and the wait would use up its whole budget.
        handle.reset();
        tasks->wait_idle(ward::testing::eventually_budget);
    }

    // True for a command that was queued, which does not yet mean it was carried out; tests wait
    // for a visible effect before they check the result.
    bool send(ActorCommand command) { return handle->try_send(std::move(command)) == rt::SendStatus::Sent; }

    /// The server exits (code 0) when the stop asks it to shut down, as a real one does.
    void server_goes_when_asked()
    {
        // The lambda holds its own shared pointer, so the fake server lives as long as the answer
        // does. The exit happens inside the shutdown call, so the server is already gone when the
        // actor sees the request succeed.
        control->answers.shutdown.answer_with([fake = server] {
            fake->exit_with(0);
            return core::CoreErrorOr<void> {};
        });
    }

    // Looks at the current state again and again, so a state that is held only briefly can be
    // missed; wait for one the actor stays in.
    bool state_becomes(InstanceState const& wanted)
    {
        return ward::testing::eventually([&] { return handle->current_state() == wanted; });
    }
};

TEST(RunLoop, a_stop_graceful_stops_the_server_and_the_actor_waits_for_more)
{
    SpawnedActor spawned;
    // NB: a server that exits before the command is taken is a clean exit, seen without the command.
    spawned.server_goes_when_asked();
    ASSERT_TRUE(spawned.send(command::StopGraceful {}));
    ASSERT_TRUE(spawned.state_becomes(InstanceState::stopped()));
    // The process object has been let go as well, so the actor no longer holds on to a server that
    // has exited.
    EXPECT_TRUE(spawned.server->released());
    EXPECT_EQ(spawned.handle->received_commands(), 1u);
    EXPECT_EQ(spawned.handle->install_permits->available(), 1u) << "the permit is given back once no server runs";
    // One active task is the actor itself: unlike Shutdown, a stop leaves the loop running for a
    // later Start.
    EXPECT_EQ(spawned.tasks->active(), 1u);
}

TEST(RunLoop, a_stop_force_kills_and_runtime_settings_are_applied)
{
    SpawnedActor spawned;
    rt::log::Capture capture;
    // The settings go in ahead of the stop and commands are taken in order, so once the state is
    // Stopped both have been applied. That is why the log checks below need no wait of their own.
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
    spawned.server_goes_when_asked();
    ASSERT_TRUE(spawned.send(command::Shutdown {}));
    // Waits for the task rather than for the state, since Stopped may be visible before the loop
    // has returned and closed its mailbox. The late Start can then be answered with Closed and
    // nothing else.
    ASSERT_TRUE(spawned.tasks->wait_idle(ward::testing::eventually_budget)) << "the actor ends";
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
    // This stop uses up the first two failed kills and leaves the actor Broken with its process
    // tree unaccounted for; the Shutdown then meets the remaining two.
    ASSERT_TRUE(spawned.send(command::StopForce {}));
    rt::log::Capture capture;
    ASSERT_TRUE(spawned.send(command::Shutdown {}));
    // The forced stop can already bring about this state, so it does not prove that the Shutdown
    // was handled. The log line awaited next does.
    ASSERT_TRUE(spawned.state_becomes(InstanceState::broken(stuck_tree_reason(
        "the server's process tree could not be confirmed down (process error: kill unverified: x), so something of ours may still be holding the world open"))));
    EXPECT_TRUE(capture.wait_for_mention("Shutdown cannot end this actor: its previous process tree is still running and could not be killed", ward::testing::eventually_budget));
    EXPECT_EQ(spawned.tasks->active(), 1u) << "the actor goes on";
    // The permit stays taken because the old tree may still be using the install; giving it back
    // would let other work start on the same files.
    EXPECT_EQ(spawned.handle->install_permits->available(), 0u);
}

// One command that has to be refused, with the situation that makes it so. `live_server` goes with
// a Running state, so that the bench really has a process behind the state it claims.
struct RefusalCase {
    char const* what;
    InstanceState state;
    bool live_server;
    bool quarantined;
    ActorCommand command;
};

// Calls dispatch_command directly, without the mailbox or a running loop, so the one note found
// afterwards can only come from the refusal itself.
TEST(RunLoop, every_refusal_leaves_the_state_alone_and_sends_one_note_naming_the_command_and_a_remedy)
{
    auto const broken = InstanceState::broken("the install was cancelled before it finished");
    RefusalCase const cases[] = {
        { "StopGraceful while NotInstalled", InstanceState::not_installed(), false, false, command::StopGraceful {} },
        { "StopForce while NotInstalled", InstanceState::not_installed(), false, false, command::StopForce {} },
        { "StopGraceful while Broken", broken, false, false, command::StopGraceful {} },
        { "StopForce while Broken", broken, false, false, command::StopForce {} },
        { "StopGraceful in a crash loop", InstanceState::crash_loop(), false, false, command::StopGraceful {} },
        { "StopForce in a crash loop", InstanceState::crash_loop(), false, false, command::StopForce {} },
        { "Install while Stopped", InstanceState::stopped(), false, false, command::Install {} },
        { "Install while Crashed", InstanceState::crashed(1), false, false, command::Install {} },
        { "Install in a crash loop", InstanceState::crash_loop(), false, false, command::Install {} },
        { "Install while Running", InstanceState::running(), true, false, command::Install {} },
        { "Start of a quarantined profile", InstanceState::stopped(), false, true, command::Start {} },
        { "Install of a quarantined profile", InstanceState::not_installed(), false, true, command::Install {} },
        { "Update of a quarantined profile", InstanceState::stopped(), false, true, command::Update { .dispatched_for = std::nullopt, .validate = true } },
        { "Start of a quarantined profile while Running", InstanceState::running(), true, true, command::Start {} },
    };
    for (auto const& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        testing::ActorBench::Options options;
        // The state is given to the bench as it is built, not reached through commands, so no
        // earlier step leaves notes or launches behind to disturb the counts.
        options.initial = refusal.state;
        if (refusal.quarantined)
            options.quarantine = "shares its install directory with profile 2";
        testing::ActorBench bench { std::move(options) };
        if (refusal.live_server)
            bench.give_live_server();
        auto next = bench.run(dispatch_command(*bench.actor, refusal.command));
        EXPECT_EQ(next, Next::Continue);
        EXPECT_EQ(bench.state(), refusal.state);
        EXPECT_TRUE(bench.processes->launches().empty());
        auto notes = bench.drain_notes();
        ASSERT_EQ(notes.size(), 1u);
        auto const* refused = notes.front().get_if<note::RefusedCommand>();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->command, refusal.command.name());
        // The wording is free to change; the final full stop and the length stand in for a whole
        // sentence, where a bare error word would fail.
        EXPECT_TRUE(refused->reason.ends_with(".")) << refused->reason;
        EXPECT_GT(refused->reason.size(), 40u) << "a sentence with the remedy";
    }
}

TEST(RunLoop, updates_queued_behind_an_update_are_dropped_and_the_next_other_command_is_parked)
{
    testing::ActorBench bench;
    // The permit has to stay in `held` until the dispatch is over; released earlier, the update
    // could acquire it and do real work instead of being refused.
    auto held = bench.actor->install_permits->try_acquire(); // The update is refused at once, serving nothing.
    for (ActorCommand command : { ActorCommand { command::Update {} }, ActorCommand { command::Update {} }, ActorCommand { command::StopGraceful {} },
             ActorCommand { command::Start {} } })
        ASSERT_EQ(bench.handle->try_send(command), rt::SendStatus::Sent);
    // This Update is handed over directly while four commands wait in the mailbox. Looking for
    // more updates, the dispatch takes out two Updates and drops them, then takes the
    // StopGraceful, which is no update and is parked so that it is not lost. The Start behind it
    // is not touched.
    EXPECT_EQ(bench.run(dispatch_command(*bench.actor, command::Update {})), Next::Continue);
    ASSERT_EQ(bench.actor->parked.size(), 1u);
    EXPECT_TRUE(bench.actor->parked.front().is<command::StopGraceful>());
    EXPECT_EQ(bench.actor->mailbox.size(), 1u) << "the Start waits its turn";
    // Two dropped Updates and the parked StopGraceful make 3. The Update dispatched directly did
    // not pass through the mailbox and is not counted, nor is the Start still in it.
    EXPECT_EQ(bench.handle->received_commands(), 3u);
}

TEST(RunLoop, a_waiting_command_is_taken_before_ticks_that_are_due_and_the_ticks_wait_for_the_next_turn)
{
    testing::ActorBench bench { { .initial = InstanceState::running() } };
    bench.give_live_server();
    // All three deadlines are already due, so a turn that looked at its timers before the mailbox
    // would run a check here and leave the command waiting.
    bench.actor->probe_timers = ProbeTimers { .next_health = bench.clock.now(), .next_memory = bench.clock.now(), .next_exit_poll = bench.clock.now() };
    auto const kept = *bench.actor->probe_timers;
    ASSERT_EQ(bench.handle->try_send(command::SetAutoRestart { .enabled = false }), rt::SendStatus::Sent);
    EXPECT_EQ(bench.run(supervise_once(*bench.actor)), Next::Continue);
    EXPECT_FALSE(bench.actor->auto_restart);
    EXPECT_EQ(bench.handle->received_commands(), 1u);
    ASSERT_TRUE(bench.actor->probe_timers);
    EXPECT_EQ(bench.actor->probe_timers->next_exit_poll, kept.next_exit_poll) << "the timers survive the command";
    EXPECT_TRUE(bench.drain_notes().empty()) << "no check ran";
}

TEST(RunLoop, a_late_tick_is_taken_once_and_the_next_comes_a_full_period_after_it)
{
    testing::ActorBench bench { { .initial = InstanceState::running() } };
    bench.give_live_server();
    // The other two ticks are an hour off, which leaves the exit poll as the one that is due.
    bench.actor->probe_timers = ProbeTimers {
        .next_health = bench.clock.now() + 1h, .next_memory = bench.clock.now() + 1h, .next_exit_poll = bench.clock.now() };
    bench.clock.advance(10 * exit_poll_period); // Ten periods missed.
    EXPECT_EQ(bench.run(supervise_once(*bench.actor)), Next::Continue);
    // Counted from now, not from the missed deadline. With a poll due at 0 and the clock at 10
    // periods, the next is at 11; adding one period to the old deadline would give 1, still
    // overdue, and the missed polls would run in a burst.
    EXPECT_EQ(bench.actor->probe_timers->next_exit_poll, bench.clock.now() + exit_poll_period);
}

// Both parameters are taken by value because the coroutine runs detached: its frame keeps the
// server alive whatever the caller does meanwhile.
asio::awaitable<void> exit_later(std::shared_ptr<ward::testing::FakeServer> server, void (*exit)(ward::testing::FakeServer&))
{
    // Gives the executor one more round, so that the supervising turn can reach its wait before
    // the server exits.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    exit(*server);
}

TEST(RunLoop, an_exit_is_seen_by_its_event_before_any_tick_is_due)
{
    // The exits are plain function pointers, so a lambda used here cannot capture anything; the
    // server comes in as the argument.
    struct Case {
        char const* what;
        void (*exit)(ward::testing::FakeServer&);
        bool gone; // An unproven exit is looked at again by the short retry poll instead.
    };
    Case const cases[] = {
        { "an exit with its code", [](ward::testing::FakeServer& s) { s.exit_with(3); }, true },
        { "an exit proven without a code", [](ward::testing::FakeServer& s) { s.exit_without_code(); }, true },
        { "an exit whose wait failed", [](ward::testing::FakeServer& s) { s.exit_unobserved(); }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ActorBench bench { { .initial = InstanceState::running() } };
        auto server = bench.give_live_server();
        // With restarts on, the crash handling could launch a new server, and a state of Running
        // would no longer tell whether the exit had been noticed.
        bench.actor->auto_restart = false;
        // Every tick an hour away: only the exit event can end the wait before the clock gets there.
        auto const horizon = bench.clock.now() + 1h;
        bench.actor->probe_timers = ProbeTimers { .next_health = horizon, .next_memory = horizon, .next_exit_poll = horizon };
        // The coroutine reaches the bench, the server and the case through the lambda's
        // references, so the lambda has to stay alive until the turn is finished. Keeping it in a
        // named variable does that.
        auto turn = [&]() -> asio::awaitable<Next> {
            // The server exits while the turn waits.
            asio::co_spawn(co_await asio::this_coro::executor, exit_later(server, c.exit), asio::detached);
            co_return co_await supervise_once(*bench.actor);
        };
        EXPECT_EQ(bench.run(turn()), Next::Continue);
        // Had the event been missed, the turn would have slept until the poll at the horizon and
        // found the exit there, with the same state but an hour late.
        EXPECT_LT(bench.clock.now(), horizon) << "seen before any poll was due";
        if (c.gone) {
            EXPECT_NE(bench.state(), InstanceState::running()) << "the crash handling ran";
        } else {
            EXPECT_EQ(bench.state(), InstanceState::running());
            ASSERT_TRUE(bench.actor->probe_timers);
            // The flag records that the event has been used up, so from here on the poll has to
            // find the exit. The poll is therefore pulled in from an hour away to one retry period
            // from now.
            EXPECT_TRUE(bench.actor->probe_timers->exit_event_taken);
            EXPECT_EQ(bench.actor->probe_timers->next_exit_poll, bench.clock.now() + exit_retry_period);
        }
    }
}

TEST(RunLoop, fresh_timers_after_a_launch_sample_memory_at_once_and_probe_health_a_period_later)
{
    testing::ActorBench bench { { .initial = InstanceState::running() } };
    bench.give_live_server();
    // No timers are set here, so supervise_once has to create them itself. The time is noted
    // before the turn because the deadlines are counted from their creation.
    auto const created = bench.clock.now();
    EXPECT_EQ(bench.run(supervise_once(*bench.actor)), Next::Continue);
    ASSERT_TRUE(bench.actor->probe_timers);
    EXPECT_EQ(bench.actor->probe_timers->next_health, created + bench.actor->policy.health_interval);
    EXPECT_EQ(bench.actor->probe_timers->next_exit_poll, created + exit_poll_period);
    auto notes = bench.drain_notes();
    // The single note also shows that a turn handles one tick: the memory sample was due at once,
    // while health and the exit poll were still a period away.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes.front().is<note::ResourceSample>()) << "the memory tick came first";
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
    // An ignored Start changes no state, so this log line is the sign that it was handled.
    // Counting launches or notes before it appears could pass without the second Start having been
    // looked at.
    EXPECT_TRUE(capture.wait_for_mention("Start ignored: already running", ward::testing::eventually_budget));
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
    std::optional<ActorNote> note;
    // The note is stored by the condition itself, since receiving takes it out of the channel and
    // a second read would not find it again.
    ASSERT_TRUE(ward::testing::eventually([&] { return (note = spawned.notes->try_recv()).has_value(); }));
    ASSERT_TRUE(note->is<note::RefusedCommand>());
    // The refusal uses a fixed sentence; the text given at spawn, with its path and profile
    // number, does not appear in it.
    EXPECT_EQ(note->get_if<note::RefusedCommand>()->reason, "this saved profile shares its install directory with another profile. Delete one profile and "
                                                           "restart Hostwarden before starting or repairing either server.");
    EXPECT_TRUE(spawned.processes.launches().empty());
}

TEST(RunLoop, a_stop_force_sent_during_the_reattach_confirmation_ends_it_and_is_carried_out_against_the_adopted_server)
{
    SpawnedActor spawned { true, std::nullopt, true };
    // While the info request fails, the adopted server cannot be confirmed, and the boot timeout
    // is as long as the test's own wait. The StopForce is thus what ends the confirmation.
    spawned.control->answers.info.set_default(core::fail(core::CoreError::api("connection refused")));
    ASSERT_TRUE(spawned.send(command::StopForce {}));
    ASSERT_TRUE(spawned.state_becomes(InstanceState::stopped())) << spawned.handle->current_state().text();
    EXPECT_EQ(spawned.server->kills(), 1u);
    // The confirmation takes the command out of the mailbox and passes it on to be carried out;
    // counting it again at that second step would give 2.
    EXPECT_EQ(spawned.handle->received_commands(), 1u) << "counted once, when the confirmation took it";
    EXPECT_EQ(spawned.handle->install_permits->available(), 1u);
}

TEST(RunLoop, the_end_of_the_mailbox_leaves_a_live_server_running)
{
    // Held by pointer so that the test can destroy the fixture at a moment of its choosing and
    // look at the server afterwards.
    auto spawned = std::make_unique<SpawnedActor>();
    // Copied before the reset, because the fixture's own pointer to the server goes away with it.
    auto server = spawned->server;
    spawned.reset();
    EXPECT_TRUE(server->released());
    // Released but not killed: the actor lets go of its process object and the server runs on, so
    // that a later actor could adopt it.
    EXPECT_EQ(server->kills(), 0u);
    EXPECT_TRUE(server->running());
}

} // namespace
} // namespace ward::instance
