// The session end: which instances are flushed, the budget, the wait for another shutdown, the phase afterwards
// and the block reason's release.

#include "exit_bench.h"

#include <future>
#include <hostwarden/exit/session_end.h>
#include <hostwarden/exit/session_end_flush.h>
#include <hostwarden/session_end/session_monitor.h>
#include <hostwarden/session_end/shutdown_inhibitor.h>
#include <hostwarden/shell/run_event.h>
#include <thread>
#include <ward/core/runtime_record/runtime_record.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace session_end_tests {
namespace {

using namespace std::chrono_literals;

using namespace hostwarden::exit;
using hostwarden::exit::testing::ExitBench;
using hostwarden::exit::testing::WithState;
using ward::instance::InstanceState;
using ward::proc::ListenerVerdict;

// Only the kind is set; the verdict's other fields keep their defaults.
ListenerVerdict verdict(ListenerVerdict::Kind kind)
{
    ListenerVerdict made;
    made.kind = kind;
    return made;
}

// Counts releases instead of talking to the system, so a test can tell one release from two. It
// reports itself held until the first release, and the atomic counter allows that release to come
// from another thread.
class FakeInhibitor final : public hostwarden::session_end::ShutdownInhibitor {
public:
    std::atomic<int> releases { 0 };
    bool held() const override { return releases == 0; }
    void release() override { ++releases; }
};

// Every instance with a record is proven its own: the tests here are about which ones are flushed.
void prove_every_owner(ExitBench& bench)
{
    // Both probes answer from what they are given and look at no real process: identity hands back
    // the exe the record itself names, and listener says OwnedByTree for every port and pid. They
    // must be in place before the session end runs.
    OwnershipProbes probes;
    probes.identity = [](ward::core::RuntimeRecord const& r) { return std::optional { r.exe }; };
    probes.listener = [](std::uint16_t, std::uint32_t) { return verdict(ListenerVerdict::Kind::OwnedByTree); };
    bench.app->ownership = std::make_shared<OwnershipProbes const>(probes);
}

// Writes the runtime record that ties an instance to a server process. A failing ASSERT leaves
// only this helper, not the test that called it.
void record(ExitBench& bench, ward::core::InstanceSpec const& spec)
{
    ward::core::RuntimeRecord written;
    written.instance_id = spec.id;
    // No process with this pid is needed, because the probes from prove_every_owner never look it
    // up.
    written.pid = 4242;
    written.exe = spec.install_dir / "PalServer-Linux-Shipping";
    written.install_dir = spec.install_dir;
    written.rest_port = spec.ports.rest;
    ASSERT_TRUE(ward::core::write_runtime_record(bench.data.path, written));
}

// Gives the first event with exactly this message, or null. The pointer points into the caller's
// vector, so the vector has to be kept in a local for as long as the event is read.
ward::rt::log::Event const* find(std::vector<ward::rt::log::Event> const& events, std::string_view message)
{
    auto found = std::find_if(events.begin(), events.end(), [&](auto const& e) { return e.message == message; });
    return found == events.end() ? nullptr : &*found;
}

TEST(SessionEnd, flushes_only_live_instances_then_reopens_and_releases_the_block_reason)
{
    // Declared before the bench, so it is already capturing while the bench is built and is still
    // there when the bench is torn down.
    ward::rt::log::Capture capture;
    ExitBench bench;
    prove_every_owner(bench);
    auto inhibitor = std::make_shared<FakeInhibitor>();
    // Registered under the interface type, which is the type the exit code can ask for without
    // knowing the fake.
    bench.state->manage<hostwarden::session_end::ShutdownInhibitor>(inhibitor);
    // The flag says whether a flush is expected. Running and updating count as live; the other
    // four states do not.
    std::vector<std::pair<ward::core::InstanceSpec, bool>> instances {
        { bench.add("running", InstanceState::running()), true },
        { bench.add("updating", InstanceState::updating(ward::instance::UpdatePhase::SteamCmd)), true },
        { bench.add("stopped", InstanceState::stopped()), false },
        { bench.add("crashed", InstanceState::crashed(1)), false },
        { bench.add("broken", InstanceState::broken("gone")), false },
        { bench.add("installing", InstanceState::installing()), false },
    };
    // Stopped, crashed, broken and installing instances get a record too, so the state decides who
    // is flushed and not the mere presence of a record.
    for (auto const& [spec, live] : instances)
        record(bench, spec);
    bench.coordinator->request_close(); // A pending prompt is superseded.
    run_session_end(bench.app);
    for (auto const& [spec, live] : instances)
        EXPECT_EQ(bench.controls[spec.id]->shutdowns, live ? 1 : 0) << spec.slug;
    // The claim is given back after the flush: a session end that does not kill the process leaves
    // the app usable, with neither the earlier prompt nor a shutdown pending.
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open);
    EXPECT_EQ(inhibitor->releases, 1);
    auto events = capture.events();
    auto const* done = find(events, "session-end drain finished inside the budget");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->field("claimed"), "true");
    // Two of the six rows are marked live, so the count is 2.
    EXPECT_EQ(done->field("flushed"), "2");
}

TEST(SessionEnd, a_hanging_flush_runs_out_of_budget_and_the_handler_returns)
{
    ward::rt::log::Capture capture;
    auto policy = ExitBench::shortened();
    // Short enough that the test itself ends quickly, while the save hangs far beyond it.
    policy.session_end_budget = 200ms;
    ExitBench bench { WithState::Yes, policy };
    prove_every_owner(bench);
    auto spec = bench.add("running", InstanceState::running());
    record(bench, spec);
    bench.controls[spec.id]->hang_saves = true;
    // A steady clock is not moved by changes of the system time. The 30 s limit below leaves a
    // slow machine plenty of room over the 200 ms budget and is still far under the hour the save
    // would take.
    auto const started = std::chrono::steady_clock::now();
    run_session_end(bench.app);
    // The hanging save answers only after an hour: a flush not cut at the budget would still be waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "cut at the budget";
    // The save never answered, so the flush was cut before any shutdown was requested.
    EXPECT_EQ(bench.controls[spec.id]->shutdowns, 0);
    EXPECT_TRUE(capture.mentions("the session-end flush ran out of budget; letting the system have the process"));
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open);
}

TEST(SessionEnd, during_another_shutdown_it_waits_for_it_and_flushes_nothing)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    prove_every_owner(bench);
    auto spec = bench.add("running", InstanceState::running());
    record(bench, spec);
    bench.coordinator->begin_shutdown(); // Save and close runs.
    // run_session_end blocks, so it needs its own thread. The explicit async policy matters: a
    // deferred call would not start before get(), and wait_for would then report deferred instead
    // of timeout.
    auto ended = std::async(std::launch::async, [&] { run_session_end(bench.app); });
    // Seeing this line proves the handler has started; without it, the 50 ms check could pass
    // merely because the thread had not run yet.
    EXPECT_TRUE(capture.wait_for_mention("the system is ending the session; flushing every live world before it kills us", ward::testing::eventually_budget));
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout) << "it waits while the other shutdown runs";
    // Leaving ShuttingDown is what ends the handler's wait, so get() must come after this.
    bench.coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::Leaving);
    ended.get();
    // A session end that did not claim the exit leaves the phase to the shutdown that did, so it
    // is not put back to Open here.
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    EXPECT_EQ(bench.controls[spec.id]->saves, 0);
    auto events = capture.events();
    auto const* done = find(events, "session-end drain finished inside the budget");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->field("claimed"), "false");
    EXPECT_EQ(done->field("flushed"), "0");
}

TEST(SessionEnd, once_leaving_nothing_is_logged_or_flushed)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    auto spec = bench.add("running", InstanceState::running());
    bench.coordinator->begin_shutdown();
    // Takes the phase to Leaving by hand, without any real shutdown, so a save counted below could
    // only come from the event handler.
    bench.coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::Leaving);
    hostwarden::session_end::SessionMonitor ending;
    // The session is marked as ending, so it is the Leaving phase that keeps the handler quiet,
    // not the lack of a session end.
    ending.begin_session_end("SIGTERM");
    hostwarden::shell::RunEvent event { hostwarden::shell::RunEvent::Kind::LoopExiting, 0, false };
    handle_run_event(bench.app, event, ending);
    EXPECT_TRUE(capture.events_for("hostwarden_lib::exit").empty());
    EXPECT_EQ(bench.controls[spec.id]->saves, 0);
}

TEST(SessionMonitor, only_the_first_cause_ends_the_session)
{
    hostwarden::session_end::SessionMonitor monitor;
    EXPECT_FALSE(monitor.session_ending());
    // The return value tells the caller whether its cause was the one that started the ending; a
    // second cause gets false and the state stays as it was.
    EXPECT_TRUE(monitor.begin_session_end("SIGTERM"));
    EXPECT_FALSE(monitor.begin_session_end("SIGHUP"));
    EXPECT_TRUE(monitor.session_ending());
}

} // namespace
} // namespace session_end_tests
