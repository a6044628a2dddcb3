// The drain before an application update and the installer hand-off, over the real shutdown of every instance.

#include "exit_bench.h"

#include <hostwarden/exit/update_drain.h>
#include <ward/instance/manager/shutdown.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/rt/log.h>

namespace update_drain_tests {
namespace {

using namespace std::chrono_literals;

using namespace hostwarden::exit;
using hostwarden::exit::testing::ExitBench;
using hostwarden::exit::testing::WithState;
using ward::instance::ShutdownReport;
using ward::instance::ShutdownRow;
using ward::instance::StopOutcome;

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
    auto const gone = ward::core::InstanceId::mint();
    struct Case {
        char const* name;
        ShutdownReport report;
        std::optional<std::string> text;
    };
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
    committed.coordinator->begin_shutdown();
    EXPECT_EQ(committed.run(drain_for_update(committed.app)), "Hostwarden is already shutting down, so the update was not installed.");
    EXPECT_FALSE(committed.manager->world_op_state()->update_gate_closed());

    hostwarden::commands::StateMap bare;
    auto app = make_app_handle(bare, committed.runtime.executor(), [](int) {});
    EXPECT_EQ(committed.run(drain_for_update(app)), "Hostwarden has not finished starting up, so the update was not installed.");
}

TEST(UpdateDrain, a_clean_drain_keeps_the_gate_closed_and_a_close_click_then_takes_the_go_ahead_away)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    EXPECT_FALSE(bench.run(drain_for_update(bench.app)).has_value());
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::UpdateDrained);
    EXPECT_TRUE(bench.manager->world_op_state()->update_gate_closed());
    EXPECT_LT(position(capture, "refusing new restores, migrations, repairs and cold backups: an update is being installed"),
              position(capture, "draining every server before the app update installs"));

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
    EXPECT_TRUE(grant_installer_go_ahead(*bench.app));
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    reopen_exits_after_failed_install(*bench.app);
    reopen_exits_after_failed_install(*bench.app);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open);
    EXPECT_FALSE(bench.manager->world_op_state()->update_gate_closed());
    auto events = capture.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto const& e) { return e.message == "the update installer did not start; every route out of this app drains again"; }), 1);
    EXPECT_FALSE(ask_window_to_exit(bench.app));
    EXPECT_EQ(bench.prompts(), 1u);
}

TEST(UpdateDrain, an_unaccounted_server_refuses_the_install_lifts_the_gate_and_then_reloads_the_registry)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    // An earlier shutdown could not end this instance's supervisor: the report has it as not confirmed down.
    ward::core::InstanceSpec alpha;
    alpha.id = ward::core::InstanceId::mint();
    alpha.slug = "alpha";
    ward::rt::LatestSender<ward::instance::InstanceState> supervisor { ward::instance::InstanceState::running() };
    bench.manager->unaccounted_instances().insert(alpha.id, { alpha, std::nullopt, supervisor.subscribe() });

    auto refusal = bench.run(drain_for_update(bench.app));
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("did not stop cleanly: alpha."), std::string::npos) << *refusal;
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::UpdateDrainIncomplete);
    EXPECT_FALSE(bench.manager->world_op_state()->update_gate_closed());
    auto const lifted = position(capture, "the update is no longer on its way to an installer; world-mutating operations are allowed again");
    auto const reloaded = position(capture, "the abandoned update's registry clear was rolled back; the server list and its schedules are live again");
    ASSERT_GE(lifted, 0);
    EXPECT_LT(lifted, reloaded);
}

} // namespace
} // namespace update_drain_tests
