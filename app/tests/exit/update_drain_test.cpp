// The drain before an application update and the installer hand-off, over the real shutdown of every instance.

#include "exit_bench.h"

#include <hostwarden/exit/drain_every_instance.h>
#include <hostwarden/exit/update_drain.h>
#include <thread>
#include <ward/instance/manager/shutdown.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace update_drain_tests {
namespace {

using namespace std::chrono_literals;

using namespace hostwarden::exit;
using hostwarden::exit::testing::ExitBench;
using hostwarden::exit::testing::WithState;
using ward::instance::ShutdownReport;
using ward::instance::ShutdownRow;
using ward::instance::StopOutcome;

// Gives the index of the first event with this message, or -1 when there is none, so two positions
// can be compared to check the order of log lines. Each call takes a new snapshot, and an index
// stays valid in later snapshots as long as events are only appended.
std::ptrdiff_t position(ward::rt::log::Capture const& capture, std::string_view message)
{
    auto events = capture.events();
    auto found = std::find_if(events.begin(), events.end(), [&](auto const& e) { return e.message == message; });
    return found == events.end() ? -1 : found - events.begin();
}

TEST(UpdateDrain, a_shutdown_report_is_judged_into_its_refusal_text)
{
    auto const alpha = ward::core::InstanceId::mint();
    auto const beta = ward::core::InstanceId::mint();
    // This id has no row in any report, so no slug is known for it and the refusal has to name it
    // by its id text.
    auto const gone = ward::core::InstanceId::mint();
    struct Case {
        char const* name;
        ShutdownReport report;
        // No text means the drain was clean and the update may go ahead.
        std::optional<std::string> text;
    };
    // An already stopped server counts as clean, while forced and failed both count as unclean and
    // are listed by slug in row order; the failure's own reason, "stuck", is not repeated. In the
    // last case beta stopped cleanly but is still refused, because its id is in the report's
    // second list, the operations that had not ended.
    Case const cases[] = {
        { "every stop clean", { { { "alpha", StopOutcome::stopped(), alpha }, { "beta", StopOutcome::already_stopped(), beta } } }, std::nullopt },
        { "one forced", { { { "alpha", StopOutcome::forced(), alpha }, { "beta", StopOutcome::stopped(), beta } } },
          "The update was not installed because these servers did not stop cleanly: alpha. They may still be running, so nothing was replaced. "
          "Check them, then try again." },
        { "two unclean", { { { "alpha", StopOutcome::forced(), alpha }, { "beta", StopOutcome::failed("stuck"), beta } } },
          "The update was not installed because these servers did not stop cleanly: alpha, beta. They may still be running, so nothing was "
          "replaced. Check them, then try again." },
        { "a restore still running", { { { "beta", StopOutcome::stopped(), beta } }, { beta, gone } },
          "The update was not installed because a restore, migration or repair was still running on these servers: beta, " + gone.text()
              + ". Let it finish, then try again." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(judge_drain_report(c.report), c.text) << c.name;
}

TEST(UpdateDrain, is_refused_before_its_claim_without_a_coordinator_or_with_a_committed_one)
{
    ExitBench committed;
    // Commits the coordinator to a shutdown, which the update drain may not take over.
    committed.coordinator->begin_shutdown();
    EXPECT_EQ(committed.run(drain_for_update(committed.app)), "Hostwarden is already shutting down, so the update was not installed.");
    // The refusal comes before the gate is touched, so a refused update does not block restores or
    // repairs.
    EXPECT_FALSE(committed.manager->world_op_state()->update_gate_closed());

    // An empty state map has no coordinator to find, as before startup has finished. The handle
    // borrows the first bench's executor so that the same bench can run the coroutine.
    hostwarden::commands::StateMap bare;
    auto app = make_app_handle(bare, committed.runtime.executor(), [](int) {});
    EXPECT_EQ(committed.run(drain_for_update(app)), "Hostwarden has not finished starting up, so the update was not installed.");
}

TEST(UpdateDrain, a_clean_drain_keeps_the_gate_closed_and_a_close_click_then_takes_the_go_ahead_away)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    // An empty optional is the go-ahead; a value would be the refusal text.
    EXPECT_FALSE(bench.run(drain_for_update(bench.app)).has_value());
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::UpdateDrained);
    EXPECT_TRUE(bench.manager->world_op_state()->update_gate_closed());
    // The gate has to close before the draining starts, or a new restore could begin on a server
    // that is just being stopped.
    EXPECT_LT(position(capture, "refusing new restores, migrations, repairs and cold backups: an update is being installed"),
              position(capture, "draining every server before the app update installs"));

    // A close click after a finished drain moves the phase from UpdateDrained to PromptSent. The
    // installer's go-ahead depends on the phase still being UpdateDrained, so the grant that
    // follows is refused, and the gate is open again because no update is on its way any more.
    EXPECT_FALSE(ask_window_to_exit(bench.app));
    EXPECT_FALSE(grant_installer_go_ahead(*bench.app));
    EXPECT_FALSE(bench.manager->world_op_state()->update_gate_closed());
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::PromptSent);
}

TEST(UpdateDrain, an_installer_that_did_not_start_reopens_every_way_out)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    bench.run(drain_for_update(bench.app));
    // Granting is the point where the app commits to leaving: it succeeds from UpdateDrained and
    // moves the phase on to Leaving.
    EXPECT_TRUE(grant_installer_go_ahead(*bench.app));
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    // Called twice on purpose: the second call finds nothing left to reopen, which the log count
    // of exactly 1 below proves.
    reopen_exits_after_failed_install(*bench.app);
    reopen_exits_after_failed_install(*bench.app);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open);
    EXPECT_FALSE(bench.manager->world_op_state()->update_gate_closed());
    auto events = capture.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto const& e) { return e.message == "the update installer did not start; every route out of this app drains again"; }), 1);
    // With the phase back at Open, a close click is handled like any first one: the window may not
    // exit yet and one prompt is sent.
    EXPECT_FALSE(ask_window_to_exit(bench.app));
    EXPECT_EQ(bench.prompts(), 1u);
}

TEST(UpdateDrain, an_unaccounted_server_refuses_the_install_lifts_the_gate_and_then_reloads_the_registry)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    // An earlier shutdown could not end this instance's supervisor: the report has it as not confirmed down.
    ward::core::InstanceSpec alpha;
    // The instance is not added through the bench; it is known to the manager only through the
    // unaccounted list, so the refusal below can have no other source.
    alpha.id = ward::core::InstanceId::mint();
    alpha.slug = "alpha";
    // Stays at running and lives until the test ends, so the drain never sees this supervisor
    // finish.
    ward::rt::LatestSender<ward::instance::InstanceState> supervisor { ward::instance::InstanceState::running() };
    bench.manager->unaccounted_instances().insert(alpha.id, { alpha, std::nullopt, supervisor.subscribe() });

    // The refusal is copied into a local optional, so the text searched below outlives the
    // coroutine that made it.
    auto refusal = bench.run(drain_for_update(bench.app));
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("did not stop cleanly: alpha."), std::string::npos) << *refusal;
    // An incomplete drain has a phase of its own, distinct from both Open and UpdateDrained, so it
    // cannot be taken for a go-ahead.
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::UpdateDrainIncomplete);
    EXPECT_FALSE(bench.manager->world_op_state()->update_gate_closed());
    auto const lifted = position(capture, "the update is no longer on its way to an installer; world-mutating operations are allowed again");
    auto const reloaded = position(capture, "the abandoned update's registry clear was rolled back; the server list and its schedules are live again");
    // The gate is lifted first and the registry reloaded second. The check that the first line
    // exists matters, since a missing line has position -1 and would pass as earlier than
    // anything.
    ASSERT_GE(lifted, 0);
    EXPECT_LT(lifted, reloaded);
}

/// Waits on the test's thread until the capture holds the message; false when the budget ran out first.
bool logged_within(ward::rt::log::Capture const& capture, std::string_view message)
{
    // Polls with fresh snapshots until the message has a position of 0 or more, or the default
    // budget of eventually is used up.
    return ward::testing::eventually([&] { return position(capture, message) >= 0; });
}

TEST(DrainEveryInstance, logs_each_unclean_row_then_each_interrupted_operation_then_the_total)
{
    auto const alpha = ward::core::InstanceId::mint();
    auto const beta = ward::core::InstanceId::mint();
    auto const restoring = ward::core::InstanceId::mint();
    struct Case {
        char const* name;
        ShutdownReport report;
        // The expected lines are in logging order, and their number is checked as well, so an
        // extra line fails the case too.
        std::vector<std::pair<std::string, std::string>> lines; // Message, then the instance (or the total's fields).
    };
    // An empty report counts as clean. In the second case only alpha gets a warning, since beta
    // stopped cleanly, but the total still counts both rows: instances=2, with one interrupted
    // operation from the second list.
    Case const cases[] = {
        { "nothing registered", {}, { { "shutdown complete", "instances=0 clean=true interrupted_world_ops=0" } } },
        { "one forced, one restore left running",
            { { { "alpha", StopOutcome::forced(), alpha }, { "beta", StopOutcome::stopped(), beta } }, { restoring } },
            { { "server did not shut down cleanly on exit", alpha.text() },
                { "a restore, migration or WorldOption repair was still running when the app exited", restoring.text() },
                { "shutdown complete", "instances=2 clean=false interrupted_world_ops=1" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the lines of the previous case out of the count.
        ward::rt::log::Capture capture;
        log_drain_report(c.report);
        auto const events = capture.events_for("hostwarden_lib::exit");
        // Must be an ASSERT: the loop indexes the expected lines by the event's index and would
        // run past their end if more events came.
        ASSERT_EQ(events.size(), c.lines.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].message, c.lines[i].first);
            // The total is an Info line with three counters, which are joined into one string to
            // fit the table. Every other line is a warning that names its instance by id.
            if (events[i].message == "shutdown complete") {
                EXPECT_EQ(events[i].level, ward::rt::log::Level::Info);
                EXPECT_EQ(fmt::format("instances={} clean={} interrupted_world_ops={}", events[i].field("instances"), events[i].field("clean"),
                              events[i].field("interrupted_world_ops")),
                    c.lines[i].second);
            } else {
                EXPECT_EQ(events[i].level, ward::rt::log::Level::Warn);
                EXPECT_EQ(events[i].field("instance"), c.lines[i].second);
            }
        }
    }
}

TEST(UpdateDrain, waits_for_a_world_operation_in_flight_before_it_stops_anything)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    auto const restoring = ward::core::InstanceId::mint();
    // Holding the guard stands for a restore in progress on this instance; the drain sees it
    // through the shared world operation state.
    auto restore = ward::instance::WorldOpGuard::claim(bench.manager->world_op_state(), restoring);
    ASSERT_TRUE(restore);
    // Spawned with a future rather than through bench.run, because this thread has to stay free to
    // release the guard while the drain waits for it.
    auto drained = boost::asio::co_spawn(bench.runtime.executor(), drain_for_update(bench.app), boost::asio::use_future);
    // The guard may be dropped only after the drain is seen waiting. Released earlier, the drain
    // would find nothing in flight and the wait would go untested.
    ASSERT_TRUE(logged_within(capture, "a world-mutating operation is in flight; waiting for it before stopping anything"));
    // The wait above has proved that the message is present, so the position is not -1 and the
    // cast to an unsigned index holds.
    auto const waiting = capture.events()[static_cast<std::size_t>(position(capture, "a world-mutating operation is in flight; waiting for it before stopping anything"))];
    EXPECT_EQ(waiting.field("budget_secs"), "15") << "a quarter of the drain's request of 60 s";
    restore.reset(); // The restore ends within the wait.

    EXPECT_EQ(drained.get(), std::nullopt) << "the update goes ahead once the restore is done";
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::UpdateDrained);
    // Below 0 means the line was never logged: an operation that ended within the wait is not
    // reported as interrupted.
    EXPECT_LT(position(capture, "a restore, migration or WorldOption repair was still running when the app exited"), 0);
    auto const complete = position(capture, "shutdown complete");
    // Guards the index below, because -1 cast to an unsigned size would point far outside the
    // events.
    ASSERT_GE(complete, 0);
    EXPECT_EQ(capture.events()[static_cast<std::size_t>(complete)].field("interrupted_world_ops"), "0");
}

} // namespace
} // namespace update_drain_tests
