/*
 * Drives the build watch pass by pass over scripted Steam answers and a manual clock, and checks
 * what the passes leave behind. A scenario coroutine starts the bench, sets up instances and
 * answers where it needs them, and lets passes run; its TEST owns the bench and any log capture,
 * which the coroutine borrows by reference. Results are read from the manager events, the notifier
 * texts, the log lines, the watch's own records and the commands handed to the actor. Each run
 * gets a new bench, so no scenario inherits records from another, and each scenario ends by
 * stopping its bench.
 */
#include "manager/watch_bench.h"

#include <gtest/gtest.h>
#include <ward/rt/log.h>

namespace ward::instance::build_watch_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::other_id;
using testing::updates_for;
using testing::watched_id;
using testing::WatchBench;
using Builds = std::vector<std::optional<std::uint64_t>>;

using InstalledAnswer = core::CoreErrorOr<std::optional<std::uint64_t>>;
// The answer has two layers: the outer result tells whether the manifest could be read, the inner
// optional whether there was a build in it.
InstalledAnswer installed(std::uint64_t build) { return std::optional<std::uint64_t> { build }; }
// A success holding an empty optional, which is not the same answer as a failed read;
// offers_without_a_manifest feeds the watch one of each.
InstalledAnswer no_manifest() { return std::optional<std::uint64_t> {}; }
core::CoreErrorOr<std::uint64_t> remote(std::uint64_t build) { return build; }

// Keeps the order and any repeats of the events, so a build offered twice shows up as two entries
// instead of being hidden.
std::vector<event::UpdateAvailable> offers(std::vector<ManagerEvent> const& events)
{
    std::vector<event::UpdateAvailable> out;
    for (auto const& event : events)
        if (auto const* offer = std::get_if<event::UpdateAvailable>(&event.kind))
            out.push_back(*offer);
    return out;
}

std::vector<std::string> logs(std::vector<ManagerEvent> const& events)
{
    std::vector<std::string> out;
    for (auto const& event : events)
        if (auto const* line = std::get_if<event::Log>(&event.kind))
            out.push_back(line->message);
    return out;
}

// Only lines logged under the update target count, so warnings from other parts of the manager
// cannot upset the exact comparisons made on the result.
std::vector<std::string> messages(rt::log::Capture const& capture, rt::log::Level level)
{
    std::vector<std::string> out;
    for (auto const& event : capture.events_for("ward_core::manager::update"))
        if (event.level == level)
            out.push_back(event.message);
    return out;
}

// With 100 installed throughout, the remote answers 101, 101, 102 must give two offers. The second
// 101 is still newer than the install, so only the memory of the last reported build keeps that
// pass quiet, and 102 differs from that memory and is offered.
asio::awaitable<void> offers_each_newer_build_once(WatchBench& bench, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", false), InstanceState::stopped());
    // A default answers every pass alike, while a pushed answer serves one call. The install
    // therefore stays at 100, and the offer of 102 still names 100 as the installed build.
    bench.steam->answers.installed_buildid.set_default(installed(100));
    for (std::uint64_t build : { 101, 101, 102 }) {
        bench.steam->answers.remote_buildid.push(remote(build));
        co_await bench.pass();
    }
    co_await bench.settle();
    EXPECT_EQ(offers(bench.events()), (std::vector<event::UpdateAvailable> { { .installed = 100, .remote = 101 }, { .installed = 100, .remote = 102 } }));
    EXPECT_EQ(bench.notifier->texts(), (std::vector<std::string> { "alpha: update available, build 101", "alpha: update available, build 102" }));
    EXPECT_EQ(messages(capture, rt::log::Level::Info), (std::vector<std::string> { "update available", "update available" }));
    EXPECT_TRUE(bench.take_commands().empty()) << "a manual policy gets no dispatch";
    co_await bench.stop();
}

TEST(BuildWatch, offers_each_newer_remote_build_once)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, offers_each_newer_build_once(bench, capture));
}

// With 101 installed, the remote answers 100, 100, 99, 101 must give two log lines: one for the
// first 100, none for its repeat, one for 99, and none for 101, which equals the install.
asio::awaitable<void> reports_regressions_once(WatchBench& bench, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    // Automatic and stopped is a combination that would get a dispatch for a newer build, so the
    // empty command list below shows that the older build itself held it back.
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(101));
    for (std::uint64_t build : { 100, 100, 99, 101 }) {
        bench.steam->answers.remote_buildid.push(remote(build));
        co_await bench.pass();
    }
    co_await bench.settle();
    auto const events = bench.events();
    EXPECT_TRUE(offers(events).empty());
    EXPECT_EQ(logs(events),
        (std::vector<std::string> {
            "update check: the remote buildid 100 is older than the installed 101; ignored as a depot regression rather than reported as an update",
            "update check: the remote buildid 99 is older than the installed 101; ignored as a depot regression rather than reported as an update" }));
    EXPECT_EQ(messages(capture, rt::log::Level::Warn).size(), 2u);
    EXPECT_TRUE(bench.notifier->texts().empty());
    EXPECT_TRUE(bench.take_commands().empty()) << "a regression is never dispatched, and an equal build is up to date";
    co_await bench.stop();
}

TEST(BuildWatch, reports_a_depot_regression_once_per_remote_build_and_never_offers_it)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, reports_regressions_once(bench, capture));
}

// The first pass finds no manifest and the second fails to read one. Both must count as an unknown
// installed build, so each new remote build is offered with an empty installed value, and the read
// error does not end the pass.
asio::awaitable<void> offers_without_a_manifest(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", false), InstanceState::not_installed());
    bench.steam->answers.installed_buildid.push(no_manifest());
    bench.steam->answers.installed_buildid.push(core::fail(core::CoreError::steam("the app manifest is unreadable")));
    for (std::uint64_t build : { 101, 102 }) {
        bench.steam->answers.remote_buildid.push(remote(build));
        co_await bench.pass();
    }
    EXPECT_EQ(offers(bench.events()),
        (std::vector<event::UpdateAvailable> { { .installed = std::nullopt, .remote = 101 }, { .installed = std::nullopt, .remote = 102 } }));
    co_await bench.stop();
}

TEST(BuildWatch, an_instance_without_a_readable_manifest_is_offered_every_new_build)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, offers_without_a_manifest(bench));
}

// One row of the dispatch table: the state and policy an instance has when a newer build appears,
// and the announcement its dispatch must carry.
struct DispatchCase {
    InstanceState state;
    bool automatic;
    std::optional<Announcement> dispatched; // None: no dispatch.
};

// Runs two identical passes for one row and leaves the verdict on the dispatches to the TEST. The
// row is taken by value, so the coroutine keeps its own copy, while the vector is borrowed and
// must outlive the run.
asio::awaitable<void> dispatch_by_state(WatchBench& bench, DispatchCase c, std::vector<AutoUpdateDispatch>& started)
{
    bench.start(co_await asio::this_coro::executor);
    // Replacing the hook records the dispatch without carrying it out. No update follows, so the
    // dispatch record stays outstanding and the second pass has something to respect.
    bench.watch->dispatch = [&started](AutoUpdateDispatch dispatch) { started.push_back(std::move(dispatch)); };
    // The 45 seconds come back in the recorded dispatch, which shows that the announcement time is
    // taken from the instance's own spec.
    bench.add(bench.spec(watched_id, "alpha", c.automatic, 45), c.state);
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    // Nothing has changed since the first pass, so this one must add neither an offer nor a
    // dispatch. Without it, a missing check of the outstanding record would go unnoticed.
    co_await bench.pass();
    EXPECT_EQ(offers(bench.events()).size(), 1u) << "offered whatever the state";
    co_await bench.stop();
}

TEST(BuildWatch, dispatches_only_a_stopped_or_running_instance_whose_policy_is_automatic)
{
    using S = InstanceState;
    // The first three rows are the ones that dispatch: a stopped server skips the announcement, a
    // running one gets it, and degraded health still counts as running. The next two differ from
    // them only in the policy, and the last five are automatic but in a state that rules a
    // dispatch out.
    std::vector<DispatchCase> const cases {
        { S::stopped(), true, Announcement::Skip },
        { S::running(), true, Announcement::Announce },
        { S::running(Health::Degraded), true, Announcement::Announce },
        { S::stopped(), false, std::nullopt },
        { S::running(), false, std::nullopt },
        { S::crashed(1), true, std::nullopt },
        { S::crash_loop(), true, std::nullopt },
        { S::installing(), true, std::nullopt },
        { S::updating(UpdatePhase::SteamCmd), true, std::nullopt },
        { S::broken("gone"), true, std::nullopt },
    };
    for (auto const& c : cases) {
        // The record of one row's dispatch would block the next row, as all rows use the same
        // instance id and build, so each row gets its own bench.
        WatchBench bench;
        std::vector<AutoUpdateDispatch> started;
        ward::testing::run_with_manual_time(bench.clock, 1s, dispatch_by_state(bench, c, started));
        if (!c.dispatched) {
            EXPECT_TRUE(started.empty()) << c.state.text();
            continue;
        }
        // This has to be an ASSERT, because the lines below index the first element and an empty
        // vector would make that undefined.
        ASSERT_EQ(started.size(), 1u) << c.state.text() << ": one dispatch while its record is outstanding";
        EXPECT_EQ(started[0].announcement, *c.dispatched) << c.state.text();
        EXPECT_EQ(started[0].remote, 101u);
        EXPECT_EQ(started[0].announce_secs, 45u);
        EXPECT_EQ(started[0].spec.id, watched_id);
    }
}

// The remote build is asked for before any manifest is read, so a failure there ends the pass
// early: no installed build is looked up and the pruning of deleted instances does not run either.
asio::awaitable<void> failed_remote_check(WatchBench& bench, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    bench.watch->last_reported[other_id] = 5; // An instance gone: kept, since the pass is skipped whole.
    bench.steam->answers.remote_buildid.push(core::fail(core::CoreError::steam("steamcmd exited with status 8")));
    co_await bench.pass();
    EXPECT_EQ(messages(capture, rt::log::Level::Warn), std::vector<std::string> { "update watch: remote buildid check failed; retrying next tick" });
    EXPECT_EQ(bench.steam->answers.installed_buildid.calls(), 0u);
    EXPECT_TRUE(bench.watch->last_reported.contains(other_id));
    co_await bench.stop();
}

TEST(BuildWatch, a_failed_remote_check_skips_the_pass_and_leaves_the_maps)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, failed_remote_check(bench, capture));
}

// Both instances are reported, but only beta is automatic and so gets a dispatch record. After
// beta is removed, one pass must drop its entries from all three maps and keep the entry of alpha,
// which is still registered.
asio::awaitable<void> prunes_deleted_instances(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", false), InstanceState::stopped());
    bench.add(bench.spec(other_id, "beta", true), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    co_await bench.settle();
    // A stopped server is updated without an announcement, so the scenario puts this record in by
    // hand to give the pruning something to remove.
    bench.watch->announce_records->remember(other_id, 101, bench.clock.now());
    EXPECT_TRUE(bench.watch->dispatch_records->find(other_id));
    bench.remove(other_id);
    co_await bench.pass();
    EXPECT_TRUE(bench.watch->last_reported.contains(watched_id));
    EXPECT_FALSE(bench.watch->last_reported.contains(other_id));
    EXPECT_FALSE(bench.watch->dispatch_records->find(other_id));
    EXPECT_FALSE(bench.watch->announce_records->find(other_id));
    co_await bench.stop();
}

TEST(BuildWatch, an_instance_deleted_between_passes_leaves_every_map)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, prunes_deleted_instances(bench));
}

/// A newer build is dispatched with an announcement to a running server; once installed, the next newer build is
/// dispatched again.
asio::awaitable<void> dispatches_every_newer_build(WatchBench& bench, rt::log::Capture const& capture)
{
    // The second round works only if the first one is closed: a pass has to see 101 installed and
    // clear its dispatch record before 102 is published. The scenario therefore moves the actor's
    // state, the installed build and the remote build in that order, with passes in between.
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true, 30), InstanceState::running());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    // The announcement runs for 30 seconds before the update command is sent, so one second more
    // puts the check just past the end of the countdown.
    co_await bench.clock.wait_for(31s);
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });

    // The actor updated: the build it was dispatched for is installed and the server runs again.
    bench.actor().state.set(InstanceState::updating(UpdatePhase::SteamCmd));
    co_await bench.pass();
    // From here installed and remote are both 101. The next pass finds nothing to offer and treats
    // the dispatch as fulfilled.
    bench.steam->answers.installed_buildid.set_default(installed(101));
    bench.actor().state.set(InstanceState::running());
    co_await bench.pass();
    EXPECT_FALSE(bench.watch->dispatch_records->find(watched_id)) << "the record of an installed build is cleared";

    bench.steam->answers.remote_buildid.set_default(remote(102));
    co_await bench.pass();
    co_await bench.clock.wait_for(31s);
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 102 });
    // The second offer names 101 as installed, which shows that the manifest is read again at each
    // pass and not remembered from the first.
    EXPECT_EQ(offers(bench.events()), (std::vector<event::UpdateAvailable> { { .installed = 100, .remote = 101 }, { .installed = 101, .remote = 102 } }));
    EXPECT_EQ(bench.control->calls(),
        (std::vector<ward::testing::ControlCall> {
            { ward::testing::ControlOp::Announce, { "Server update in 30s" } }, { ward::testing::ControlOp::Announce, { "Server update in 30s" } } }));
    // A dispatch that ended in an installed build must not be mistaken for one that got lost,
    // which would log a warning.
    EXPECT_TRUE(messages(capture, rt::log::Level::Warn).empty());
    co_await bench.stop();
}

TEST(BuildWatch, automatic_updates_go_on_after_the_first_one_of_a_run)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, dispatches_every_newer_build(bench, capture));
}

// Follows an update command that the actor accepted but never acted on. Two conditions hold the
// build back in turn, the allowance of five minutes and then an update under way, and it goes out
// again once neither applies.
asio::awaitable<void> never_started_update(WatchBench& bench, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 }) << "a stopped server is updated at once";

    // Updating at the five-minute mark: the update is under way, nothing is handed out again.
    co_await bench.clock.wait_for(360s);
    bench.actor().state.set(InstanceState::updating(UpdatePhase::Draining));
    // At 360 seconds the allowance of 300 is already used up, so it is the Updating state alone
    // that keeps this pass from handing the build out again.
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_TRUE(bench.take_commands().empty());

    // Back to Stopped and still behind, well past the allowance: the build is handed out again in the same pass.
    bench.actor().state.set(InstanceState::stopped());
    // No further waiting is needed: the time since the dispatch is still past the allowance, and
    // the state is again one that can be updated.
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });
    EXPECT_EQ(messages(capture, rt::log::Level::Warn), std::vector<std::string> { "this instance is still behind, so the build is offered again" });
    auto const lines = capture.events_for("ward_core::manager::update");
    // The loop would also pass if there were no warning at all; the comparison above has already
    // fixed the number of warnings at one.
    for (auto const& line : lines) {
        if (line.level == rt::log::Level::Warn) {
            EXPECT_EQ(line.field("why"), "no update ever started for the auto-update this watch dispatched");
        }
    }
    // Handing the build out again is a matter of the dispatch record alone. The last reported
    // build is still 101, so users are not told a second time.
    EXPECT_EQ(offers(bench.events()).size(), 1u) << "the same build is not offered twice";
    co_await bench.stop();
}

TEST(BuildWatch, an_accepted_update_that_never_starts_is_handed_out_again_after_five_minutes)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, never_started_update(bench, capture));
}

// The instance is stopped, automatic and still behind at the second pass, so only the time since
// the dispatch, 120 of 300 seconds, can hold the build back. The first command is taken and
// dropped beforehand so that the later check sees new commands only.
asio::awaitable<void> early_pass_keeps_the_dispatch(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    co_await bench.settle();
    (void)bench.take_commands();
    co_await bench.clock.wait_for(120s);
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_TRUE(bench.take_commands().empty()) << "within five minutes of the dispatch nothing is handed out again";
    co_await bench.stop();
}

TEST(BuildWatch, within_five_minutes_of_an_accepted_update_nothing_is_handed_out_again)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, early_pass_keeps_the_dispatch(bench));
}

// The clock is not moved between the two passes, so the second command cannot come from the
// five-minute allowance running out. It must come from the recorded refusal.
asio::awaitable<void> refused_update(WatchBench& bench, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });
    // Commands are numbered by how many the actor has received, so storing the current count marks
    // the latest one, the Update just handed over, as refused.
    bench.actor().cells->refused_command = bench.actor().cells->received_commands.load(); // The actor refused that Update.
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });
    // The reason is searched for across all lines of the update target, whatever their level,
    // because the scenario is about the cause being logged and not about how.
    bool refused_why = false;
    for (auto const& line : capture.events_for("ward_core::manager::update"))
        refused_why = refused_why || line.field("why") == "the actor recorded refusing the auto-update it was handed";
    EXPECT_TRUE(refused_why);
    co_await bench.stop();
}

TEST(BuildWatch, an_update_the_actor_refused_is_handed_out_again_at_the_next_pass)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, refused_update(bench, capture));
}

// The second pass also falls within five minutes of the first dispatch, but the allowance protects
// a repeat of the same build only. For 102 the old record of 101 is overwritten, and the record
// must then name 102.
asio::awaitable<void> newer_build_replaces_a_stale_dispatch(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });
    bench.steam->answers.remote_buildid.set_default(remote(102));
    co_await bench.pass();
    co_await bench.settle();
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 102 }) << "a settled dispatch of an older build does not block the newer one";
    EXPECT_EQ(bench.watch->dispatch_records->find(watched_id)->remote, 102u);
    co_await bench.stop();
}

TEST(BuildWatch, a_newer_build_replaces_the_settled_dispatch_of_an_older_one)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, newer_build_replaces_a_stale_dispatch(bench));
}

// Checks fall at 30 and 60 minutes. The clock is read at 29, 31 and 61 minutes, one minute to
// either side of a tick, giving 0, 1 and 2 calls. No instance is registered, so the count also
// shows that the remote build is asked for regardless.
asio::awaitable<void> checks_once_per_period(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    start_update_watch(bench.manager, std::chrono::minutes { 30 });
    auto& calls = bench.steam->answers.remote_buildid;
    co_await bench.clock.wait_for(29min);
    EXPECT_EQ(calls.calls(), 0u) << "no check at start-up";
    co_await bench.clock.wait_for(2min);
    EXPECT_EQ(calls.calls(), 1u);
    co_await bench.clock.wait_for(30min);
    EXPECT_EQ(calls.calls(), 2u);
    co_await bench.stop();
}

TEST(BuildWatch, the_first_check_comes_one_period_after_the_start_and_then_every_period)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, checks_once_per_period(bench));
}

/// A pass held up by a slow notification outlasts its period: the late tick comes at once, the next one period
/// after it, and no burst makes up for the missed one.
asio::awaitable<void> a_late_tick_moves_the_schedule(WatchBench& bench)
{
    // With a period of 10 minutes the ticks fall at 10, 25 and 35. The one due at 20 is late
    // because the pass is still held, so it runs on release at 25, and the schedule counts on from
    // there.
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", false), InstanceState::stopped());
    bench.steam->answers.installed_buildid.set_default(installed(100));
    bench.steam->answers.remote_buildid.set_default(remote(101));
    // The first notification hangs until it is released, and because the pass awaits it, the watch
    // loop cannot reach its next tick meanwhile.
    auto held = bench.notifier->answers.push_hang(core::CoreErrorOr<void> {});
    auto& calls = bench.steam->answers.remote_buildid;
    start_update_watch(bench.manager, std::chrono::minutes { 10 });
    co_await bench.clock.wait_for(25min); // The first pass, at 10 min, waits on its notification until now.
    EXPECT_EQ(calls.calls(), 1u);
    held.release();
    co_await bench.clock.wait_for(1min);
    EXPECT_EQ(calls.calls(), 2u) << "the late tick is taken at once";
    // This brings the clock to 34 minutes. A schedule fixed to the start would have ticked at 30,
    // so an unchanged count shows that the period is measured from the late tick.
    co_await bench.clock.wait_for(8min);
    EXPECT_EQ(calls.calls(), 2u) << "no catch-up for the ticks the slow pass missed";
    co_await bench.clock.wait_for(2min);
    EXPECT_EQ(calls.calls(), 3u) << "the next tick comes one period after the late one";
    co_await bench.stop();
}

TEST(BuildWatch, a_pass_longer_than_its_period_is_followed_at_once_and_then_one_period_later)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, a_late_tick_moves_the_schedule(bench));
}

// Zero switches the watch off. The task count shows that no loop was started at all, where a loop
// with no delay would spin without end.
asio::awaitable<void> zero_interval(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    start_update_watch(bench.manager, std::chrono::seconds { 0 });
    EXPECT_EQ(bench.manager->tasks().active(), 0u);
    co_await bench.stop();
}

TEST(BuildWatch, an_interval_of_zero_starts_no_watch)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, zero_interval(bench));
}

} // namespace
} // namespace ward::instance::build_watch_tests
