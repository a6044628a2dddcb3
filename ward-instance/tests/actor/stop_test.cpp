#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/instance/actor/kill.h>
#include <ward/instance/actor/save_check.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/stop.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

namespace ward::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::ControlOp;
using ward::testing::FakeServer;

/// A world directory whose Level.sav was written long after (fresh) or long before (stale) any stop of the test.
void write_world(ActorBench& bench, bool fresh, std::string const& guid = "0123456789ABCDEF0123456789ABCDEF")
{
    auto dir = save_games_root(bench.install.path) / guid;
    fs::create_directories(dir);
    ward::testing::write_text(dir / "Level.sav", "world");
    fs::last_write_time(dir / "Level.sav", fs::file_time_type::clock::now() + (fresh ? 1h : -1h));
}

void write_runtime_record(ActorBench& bench)
{
    fs::create_directories(core::instances_dir(bench.data.path));
    ward::testing::write_text(core::runtime_record_path(bench.data.path, bench.actor->spec.id), "{}");
}

bool record_exists(ActorBench& bench) { return fs::exists(core::runtime_record_path(bench.data.path, bench.actor->spec.id)); }

core::CoreError hung() { return core::CoreError::api("never answered"); }

struct GracefulRun {
    StopResult result;
    std::vector<InstanceState> states;
};

GracefulRun run_graceful(ActorBench& bench, bool publish_phases = true, bool release_permit = true)
{
    auto [result, states] = bench.run(testing::recording_states(*bench.actor, graceful_stop(*bench.actor, publish_phases, release_permit)));
    return { result, std::move(states) };
}

std::vector<InstanceState> run_force(ActorBench& bench)
{
    auto work = [](Actor& actor) -> boost::asio::awaitable<int> {
        co_await stop_force(actor);
        co_return 0;
    };
    return bench.run(testing::recording_states(*bench.actor, work(*bench.actor))).second;
}

std::vector<InstanceState> phases(std::initializer_list<StopPhase> list, bool stopped = true)
{
    std::vector<InstanceState> out;
    for (auto phase : list)
        out.push_back(InstanceState::stopping(phase));
    if (stopped)
        out.push_back(InstanceState::stopped());
    return out;
}

std::optional<note::StopFinished> stop_finished(std::vector<ActorNote> const& notes)
{
    for (auto const& n : notes)
        if (auto const* finished = n.get_if<note::StopFinished>())
            return *finished;
    return std::nullopt;
}

TEST(GracefulStop, a_server_that_saves_and_leaves_is_a_clean_stop)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    write_world(bench, true);
    write_runtime_record(bench);
    publish_saved_settings(*bench.handle, core::ini::parse_settings_ini("OptionSettings=(ServerName=\"Saved\")\n").value());
    server->exit_with(0); // It leaves as soon as it is asked to.
    rt::log::Capture capture;
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Clean);
    EXPECT_EQ(run.states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::VerifyingSave }));
    auto calls = bench.control->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, ControlOp::Save);
    EXPECT_EQ(calls[1], (ward::testing::ControlCall { ControlOp::Shutdown, { "Server stopping in 0s", "0" } })) << "the players are warned once, by the shutdown";
    EXPECT_EQ(server->kills(), 0u);
    EXPECT_TRUE(server->released());
    EXPECT_FALSE(bench.actor->live_process);
    EXPECT_FALSE(record_exists(bench)) << "the reattach record is deleted";
    EXPECT_TRUE(fs::exists(core::settings_ini_path(bench.install.path))) << "the saved settings are written back after the exit";
    EXPECT_FALSE(bench.actor->install_permit);
    EXPECT_TRUE(bench.actor->shutdown_requested);
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = true, .forced = false }));
    EXPECT_TRUE(capture.mentions("server exited on its own"));
    EXPECT_FALSE(capture.mentions("this stop could not confirm"));
}

// The game shows the shutdown request's message to the players and starts its countdown with it: the warning, which
// names the shutdown wait, goes once, with that request, and no announce (a second warning) nor an empty message
// (an empty broadcast) is sent.
TEST(GracefulStop, the_warning_names_the_shutdown_wait_and_goes_once_with_the_shutdown)
{
    for (bool save_fails : { false, true }) {
        SCOPED_TRACE(save_fails ? "the save fails" : "the save succeeds");
        auto policy = testing::short_policy();
        policy.shutdown_wait_secs = 30;
        ActorBench bench { ActorBench::Options { .initial = InstanceState::running(), .policy = policy } };
        if (save_fails)
            bench.control->answers.save.push(core::fail(core::CoreError::api("the server refused the request")));
        bench.give_live_server()->exit_with(0);
        run_graceful(bench);
        auto calls = bench.control->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].op, ControlOp::Save);
        EXPECT_EQ(calls[1], (ward::testing::ControlCall { ControlOp::Shutdown, { "Server stopping in 30s", "30" } }));
        EXPECT_EQ(bench.control->answers.announce.calls(), 0u);
    }
}

TEST(GracefulStop, on_a_stopped_instance_without_a_process_publishes_stopped_again_with_no_rest_call)
{
    ActorBench bench;
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Clean);
    EXPECT_EQ(run.states, std::vector<InstanceState> { InstanceState::stopped() });
    EXPECT_TRUE(bench.control->calls().empty());
    EXPECT_TRUE(bench.drain_notes().empty());
}

TEST(Stops, are_refused_in_states_that_own_no_process)
{
    for (auto initial : { InstanceState::not_installed(), InstanceState::crash_loop(), InstanceState::broken("why it is broken") }) {
        for (bool force : { false, true }) {
            ActorBench bench { ActorBench::Options { .initial = initial } };
            rt::log::Capture capture;
            std::vector<InstanceState> states;
            if (force) {
                states = run_force(bench);
            } else {
                auto run = run_graceful(bench);
                EXPECT_EQ(run.result, StopResult::Clean);
                states = run.states;
            }
            EXPECT_TRUE(states.empty()) << initial.text();
            EXPECT_EQ(bench.state(), initial);
            auto command = force ? "StopForce" : "StopGraceful";
            auto action = force ? "forcing it to Stopped" : "reporting it Stopped";
            auto events = capture.events_for("ward_core::actor::machine::stop");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].message, std::string { command } + " refused: this state owns no server process, and " + action
                    + " would erase why it is in it and open restore, migration and repair against its world");
            EXPECT_EQ(events[0].field("state"), initial.text());
            auto notes = bench.drain_notes();
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0], ActorNote { (note::RefusedCommand { .command = command,
                                    .reason = "this instance has no server process to stop, and reporting it Stopped would erase the reason it is not "
                                              "running and allow a restore or migration to write over its world. Repair or start it instead." }) });
            EXPECT_TRUE(bench.control->calls().empty());
        }
    }
}

TEST(GracefulStop, a_hung_server_is_killed_after_every_step_times_out_and_the_stop_is_unconfirmed)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    (void)bench.control->answers.save.push_hang(core::fail(hung()));
    (void)bench.control->answers.shutdown.push_hang(core::fail(hung()));
    write_world(bench, true);
    auto started = bench.clock.now();
    rt::log::Capture capture;
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Unconfirmed) << "a fresh file after a kill that followed a refused save is not trusted";
    EXPECT_EQ(run.states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::Force, StopPhase::VerifyingSave }));
    EXPECT_GE(bench.clock.now() - started, 2 * 60s + 300ms) << "two REST steps of 60 s and the exit wait";
    EXPECT_LT(bench.clock.now() - started, 2 * 60s + 400ms);
    EXPECT_EQ(server->kills(), 1u);
    EXPECT_TRUE(capture.mentions("timed out: the server did not answer within 60s"));
    EXPECT_TRUE(capture.mentions("the pre-stop save was refused; the world on disk may be behind what the server has in memory, and the stop continues "
                                 "regardless because an operator must always be able to stop a server"));
    EXPECT_TRUE(capture.mentions("shutdown request failed; falling back to kill_tree"));
    EXPECT_TRUE(capture.mentions("server did not exit in time; killing the process tree"));
    auto unconfirmed = capture.events_for("ward_core::actor::machine::stop").back();
    EXPECT_EQ(unconfirmed.message, "this stop could not confirm the world was written; the save on disk may be older than the session that just ended");
    EXPECT_EQ(unconfirmed.field("check"), "Verified");
    EXPECT_EQ(unconfirmed.field("save_requested"), "false");
    EXPECT_EQ(unconfirmed.field("forced"), "true");
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = false, .world_present = true, .save_requested = false, .forced = true }))
        << "the manager can tell that the save was refused and the process killed";
    EXPECT_EQ(bench.state(), InstanceState::stopped());
}

TEST(GracefulStop, a_server_that_saves_but_ignores_the_shutdown_is_killed_and_clean_with_a_fresh_save)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    write_world(bench, true);
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Clean);
    EXPECT_EQ(server->kills(), 1u);
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = true, .forced = true }));
}

TEST(GracefulStop, a_server_that_refuses_the_save_but_leaves_by_itself_with_a_fresh_save_is_clean)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    bench.control->answers.save.push(core::fail(core::CoreError::api("server returned 500")));
    write_world(bench, true);
    server->exit_with(0);
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Clean);
    EXPECT_EQ(server->kills(), 0u);
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = false, .forced = false }));
}

TEST(GracefulStop, a_failed_shutdown_request_still_waits_and_a_prompt_exit_is_not_forced)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    bench.control->answers.shutdown.push(core::fail(core::CoreError::api("server write outcome is unknown; check server state before retrying")));
    server->exit_with(0);
    write_world(bench, false);
    rt::log::Capture capture;
    auto run = run_graceful(bench);
    EXPECT_EQ(server->kills(), 0u) << "no kill at the failed request: the wait comes first";
    EXPECT_EQ(run.states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::VerifyingSave }));
    EXPECT_EQ(run.result, StopResult::Unconfirmed) << "a stale save";
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = false, .world_present = true, .save_requested = true, .forced = false }));
}

TEST(GracefulStop, no_world_on_disk_is_unconfirmed_without_a_world)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    bench.give_live_server()->exit_with(0);
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Unconfirmed);
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = false, .world_present = false, .save_requested = true, .forced = false }));
}

TEST(GracefulStop, an_adopted_server_that_leaves_without_a_code_after_the_request_stopped_on_its_own)
{
    // Mended: on Linux an adopted server's exit carries no code; after the shutdown this stop asked for, that is a
    // stop, not a failed wait to be answered with a kill.
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    server->exit_without_code();
    write_world(bench, true);
    rt::log::Capture capture;
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::Clean);
    EXPECT_EQ(server->kills(), 0u);
    EXPECT_FALSE(capture.mentions("wait_exit failed"));
    auto exited = capture.events_for("ward_core::actor::machine::stop");
    ASSERT_FALSE(exited.empty());
    EXPECT_EQ(exited[0].message, "server exited on its own");
    EXPECT_EQ(exited[0].field("exit_code"), "none");
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = true, .forced = false }));
}

TEST(GracefulStop, an_unobserved_exit_is_a_failed_wait_and_the_tree_is_killed)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    server->exit_unobserved();
    rt::log::Capture capture;
    auto run = run_graceful(bench);
    EXPECT_TRUE(capture.mentions("wait_exit failed; killing the process tree"));
    EXPECT_EQ(server->kills(), 1u);
    EXPECT_EQ(bench.state(), InstanceState::stopped());
    EXPECT_EQ(run.result, StopResult::Unconfirmed);
}

TEST(GracefulStop, a_root_that_left_while_its_tree_lives_on_is_not_stopped_until_the_tree_is_killed)
{
    // Mended: the root's exit alone never publishes Stopped or gives the permit back.
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    server->set_descendants_alive(true);
    server->exit_with(0);
    write_world(bench, true);
    auto run = run_graceful(bench);
    EXPECT_EQ(run.states, phases({ StopPhase::Saving, StopPhase::Announcing, StopPhase::AwaitingExit, StopPhase::Force, StopPhase::VerifyingSave }));
    EXPECT_EQ(server->kills(), 1u);
    EXPECT_FALSE(server->running());
    EXPECT_EQ(run.result, StopResult::Clean) << "the save was requested and answered";
    EXPECT_EQ(stop_finished(bench.drain_notes()), (note::StopFinished { .confirmed = true, .world_present = true, .save_requested = true, .forced = true }));
}

TEST(GracefulStop, a_root_that_left_with_an_uncountable_tree_and_an_unverified_kill_ends_broken)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    server->exit_with(0);
    server->count_answers.push(core::fail(ward::testing::count_unreadable(server->pid())));
    server->kill_answers.push(core::fail(ward::testing::count_unreadable(server->pid())));
    server->kill_answers.push(core::fail(ward::testing::count_unreadable(server->pid())));
    write_runtime_record(bench);
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::StillRunning);
    ASSERT_FALSE(run.states.empty());
    EXPECT_TRUE(run.states.back().is<state::Broken>());
    for (auto const& state : run.states)
        EXPECT_FALSE(state.is<state::Stopped>()) << "never Stopped on the root's exit alone";
    EXPECT_TRUE(bench.actor->stuck_tree);
    EXPECT_TRUE(bench.actor->install_permit);
    EXPECT_TRUE(record_exists(bench)) << "the reattach record stays for the next launch";
    EXPECT_FALSE(stop_finished(bench.drain_notes()));
}

TEST(GracefulStop, an_unconfirmed_kill_leaves_broken_still_running_and_refuses_the_next_stops)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    auto unverified = ward::testing::kill_unverified("job object terminated but 1 process(es) were still in it after 10s");
    server->kill_answers.push(core::fail(unverified));
    server->kill_answers.push(core::fail(unverified));
    write_runtime_record(bench);
    auto run = run_graceful(bench);
    EXPECT_EQ(run.result, StopResult::StillRunning);
    auto const failure = "the server's process tree could not be confirmed down (process error: kill unverified: job object terminated but 1 "
                         "process(es) were still in it after 10s), so something of ours may still be holding the world open";
    EXPECT_EQ(bench.state(), InstanceState::broken(stuck_tree_reason(failure)));
    EXPECT_EQ(run.states, (std::vector<InstanceState> { InstanceState::stopping(StopPhase::Saving), InstanceState::stopping(StopPhase::Announcing),
                              InstanceState::stopping(StopPhase::AwaitingExit), InstanceState::stopping(StopPhase::Force),
                              InstanceState::broken(stuck_tree_reason(failure)) }));
    EXPECT_TRUE(record_exists(bench));
    EXPECT_TRUE(bench.actor->stuck_tree);
    EXPECT_FALSE(server->released());
    (void)bench.drain_notes();

    rt::log::Capture capture;
    auto again = run_graceful(bench);
    EXPECT_EQ(again.result, StopResult::StillRunning);
    EXPECT_TRUE(again.states.empty());
    EXPECT_TRUE(capture.mentions("StopGraceful refused: a previous kill could not bring this instance's process tree down, so there is nothing here left to stop"));
    run_force(bench);
    EXPECT_TRUE(capture.mentions("StopForce refused: a previous kill could not bring this instance's process tree down, so there is nothing here left to kill"));
    auto notes = bench.drain_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], ActorNote { (note::RefusedCommand { .command = "StopGraceful",
                            .reason = "a previous stop could not bring this server's process tree down, so Hostwarden cannot stop it again. End the "
                                      "PalServer process in the system monitor (or with kill), then use Hostwarden normally." }) });
    EXPECT_EQ(notes[1], ActorNote { (note::RefusedCommand { .command = "StopForce",
                            .reason = "a previous forced stop could not bring this server's process tree down, so forcing it again will not either. "
                                      "End the PalServer process in the system monitor (or with kill), then use Hostwarden normally." }) });
    EXPECT_EQ(server->kills(), 2u) << "no kill is tried again by a refused stop";
}

TEST(GracefulStop, the_update_drain_publishes_nothing_and_keeps_the_permit)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::updating(UpdatePhase::Draining) } };
    bench.give_live_server()->exit_with(0);
    write_world(bench, true);
    auto run = run_graceful(bench, false, false);
    EXPECT_EQ(run.result, StopResult::Clean);
    EXPECT_TRUE(run.states.empty());
    EXPECT_EQ(bench.state(), InstanceState::updating(UpdatePhase::Draining));
    EXPECT_TRUE(bench.actor->install_permit);
    EXPECT_TRUE(stop_finished(bench.drain_notes())) << "the note is sent whatever the caller";
}

TEST(GracefulStop, the_update_drain_shows_only_broken_when_the_tree_outlives_its_kill)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::updating(UpdatePhase::Draining) } };
    auto server = bench.give_live_server();
    server->kill_answers.push(core::fail(ward::testing::kill_unverified("x")));
    server->kill_answers.push(core::fail(ward::testing::kill_unverified("x")));
    auto run = run_graceful(bench, false, false);
    EXPECT_EQ(run.result, StopResult::StillRunning);
    ASSERT_EQ(run.states.size(), 1u);
    EXPECT_TRUE(run.states[0].is<state::Broken>());
}

TEST(StopForce, kills_at_once_without_a_conversation)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    write_runtime_record(bench);
    auto states = run_force(bench);
    EXPECT_EQ(states, phases({ StopPhase::Force }));
    EXPECT_EQ(server->kills(), 1u);
    EXPECT_TRUE(server->released());
    EXPECT_TRUE(bench.control->calls().empty()) << "no announcement, no save";
    EXPECT_TRUE(bench.drain_notes().empty()) << "no stop-finished note";
    EXPECT_FALSE(record_exists(bench));
    EXPECT_FALSE(bench.actor->install_permit);
}

TEST(StopForce, without_a_process_publishes_force_then_stopped)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::crashed(1) } };
    EXPECT_EQ(run_force(bench), phases({ StopPhase::Force }));
}

TEST(StopForce, a_tree_that_outlives_its_kill_ends_broken)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    auto error = proc::proc_error_to_core(proc::ProcError::kill("kill of process group 4000 failed: Operation not permitted"));
    server->kill_answers.push(core::fail(error));
    server->kill_answers.push(core::fail(error));
    auto states = run_force(bench);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], InstanceState::stopping(StopPhase::Force));
    EXPECT_EQ(states[1], InstanceState::broken(stuck_tree_reason("the server's process tree could not be killed (process error: kill error: kill of process "
                                                                 "group 4000 failed: Operation not permitted) and is still running")));
    EXPECT_TRUE(bench.actor->stuck_tree);
}

TEST(WithinRestDeadline, answers_the_step_or_the_timeout)
{
    rt::ManualClock clock;
    auto answered = [](core::CoreErrorOr<void> value) -> boost::asio::awaitable<core::CoreErrorOr<void>> { co_return value; };
    auto quick = answered({});
    EXPECT_TRUE(ward::testing::run_with_manual_time(clock, 1ms, within_rest_deadline(clock, nullptr, std::move(quick))));
    ward::testing::Script<core::CoreErrorOr<void>> script { core::CoreErrorOr<void> {} };
    (void)script.push_hang({});
    auto hang = ward::testing::answer_or_cancelled(script);
    auto start = clock.now();
    auto late = ward::testing::run_with_manual_time(clock, 1s, within_rest_deadline(clock, nullptr, std::move(hang)));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "timed out: the server did not answer within 60s");
    EXPECT_TRUE(late.error().is(core::CoreErrorKind::Timeout));
    EXPECT_EQ(clock.now() - start, 60s);
}

} // namespace
} // namespace ward::instance

namespace ward::instance {
namespace {

TEST(GracefulStop, an_actor_without_a_control_plane_still_stops_its_server)
{
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    auto server = bench.give_live_server();
    bench.actor->control.reset();
    rt::log::Capture capture;
    auto run = run_graceful(bench);
    EXPECT_EQ(bench.state(), InstanceState::stopped());
    EXPECT_EQ(server->kills(), 1u) << "nobody asked it to leave, so the wait ran out";
    EXPECT_EQ(run.result, StopResult::Unconfirmed);
    EXPECT_TRUE(capture.mentions("this actor has no control plane to reach the server's REST API"));
}

} // namespace
} // namespace ward::instance
