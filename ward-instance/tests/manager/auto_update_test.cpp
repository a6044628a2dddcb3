/*
 * Checks how an automatic update travels from the watch to an instance's actor. A dispatch runs
 * with a record already claimed for its build, may announce the update to players and wait, then
 * sends the update command and completes the record; if the command is refused, it forgets the
 * record so that a later pass can try again. A second set of records remembers announcements, so a
 * quick retry does not warn the players twice. The coroutine bodies run on a manual clock, which
 * lets them check exact waiting times. The last test runs a whole watch pass with a registered
 * actor and notifications.
 */
#include "manager/watch_bench.h"

#include <gtest/gtest.h>
#include <limits>
#include <ward/instance/manager/auto_update.h>
#include <ward/rt/log.h>

namespace ward::instance::auto_update_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::updates_for;
using testing::watched_id;
using testing::WatchBench;
using ward::testing::ControlCall;
using ward::testing::ControlOp;
using Builds = std::vector<std::optional<std::uint64_t>>;

/// The dispatch the watch would start for the bench's instance, its record claimed first as the watch does.
AutoUpdateDispatch dispatch_for(WatchBench& bench, Announcement announcement, std::uint32_t announce_secs = 300, std::uint64_t remote = 101)
{
    (void)bench.watch->dispatch_records->claim(watched_id, remote);
    // The dispatch shares the watch's own record stores, so the tests can read through the watch
    // what the dispatch changed. The announcement time is given both to the spec and to the
    // dispatch, and callers that add a spec with 60, 30 or 0 seconds pass the same value here.
    return AutoUpdateDispatch {
        .manager = bench.manager,
        .spec = bench.spec(watched_id, "alpha", true, announce_secs),
        .remote = remote,
        .announce_secs = announce_secs,
        .announcement = announcement,
        .dispatch_records = bench.watch->dispatch_records,
        .announce_records = bench.watch->announce_records,
    };
}

// Keeps only warnings logged under the update target, so other log lines cannot disturb the
// counts. The events are copied out and do not depend on the capture.
std::vector<rt::log::Event> warnings(rt::log::Capture const& capture)
{
    std::vector<rt::log::Event> out;
    for (auto const& event : capture.events_for("ward_core::manager::update"))
        if (event.level == rt::log::Level::Warn)
            out.push_back(event);
    return out;
}

asio::awaitable<void> stopped_goes_at_once(WatchBench& bench)
{
    // The executor can only be asked for inside a running coroutine, which is why the bench is
    // started in the bodies and not in the TEST functions.
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true), InstanceState::stopped());
    // Gives the actor's counter a recognizable value: the completed record below must hold 7 as
    // its snapshot.
    bench.actor().cells->received_commands = 7;
    auto const began = bench.clock.now();
    co_await run_auto_update_dispatch(dispatch_for(bench, Announcement::Skip));
    EXPECT_EQ(bench.clock.now(), began) << "no announcement, no wait";
    auto commands = bench.take_commands();
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands.front(), (ActorCommand { command::Update { .dispatched_for = 101, .validate = false } }));
    EXPECT_TRUE(bench.control->calls().empty());
    // The claim left only the build in the record; sending the command filled in the snapshot and
    // the time.
    EXPECT_EQ(bench.watch->dispatch_records->find(watched_id), (DispatchRecord { .remote = 101, .snapshot = 7, .dispatched_at = began }));
    co_await bench.stop();
}

TEST(AutoUpdateDispatch, a_stopped_instance_is_sent_the_update_at_once_and_its_record_completed)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, stopped_goes_at_once(bench));
}

asio::awaitable<void> announces_then_waits(WatchBench& bench, bool announce_fails, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true, 300), InstanceState::running());
    if (announce_fails)
        bench.control->answers.announce.push(core::fail(core::CoreError::timeout("the server did not answer within 10s")));
    auto const began = bench.clock.now();
    // Spawned instead of awaited, so that this body can look at the commands while the dispatch is
    // still waiting.
    bench.manager->tasks().spawn(run_auto_update_dispatch(dispatch_for(bench, Announcement::Announce)), "dispatch under test");
    co_await bench.clock.wait_for(299s);
    EXPECT_TRUE(bench.take_commands().empty()) << "the players get the whole announcement time";
    // 299 s + 2 s = 301 s, just past the 300 s announcement, so the command must have been sent
    // between the two looks.
    co_await bench.clock.wait_for(2s);
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });
    EXPECT_EQ(bench.control->calls(), (std::vector<ControlCall> { { ControlOp::Announce, { "Server update in 300s" } } }));
    auto const record = bench.watch->announce_records->find(watched_id);
    // Only a delivered announcement is remembered. After a failed one, a retry finds no record and
    // warns the players again.
    if (announce_fails) {
        EXPECT_FALSE(record);
        auto const warned = warnings(capture);
        EXPECT_EQ(warned.size(), 1u);
        // The count check above does not stop the body when it fails, so the loop keeps an empty
        // list from being indexed.
        for (auto const& line : warned) {
            EXPECT_EQ(line.message, "update announce failed; continuing to the dispatch anyway");
            EXPECT_NE(line.field("error").find("did not answer"), std::string::npos);
        }
    } else {
        EXPECT_EQ(record, (AnnounceRecord { .remote = 101, .announced_at = began }));
        EXPECT_TRUE(warnings(capture).empty());
    }
    // The time is that of sending, not of announcing, and a failed announcement does not shorten
    // the wait.
    EXPECT_EQ(bench.watch->dispatch_records->find(watched_id)->dispatched_at, began + 300s);
    co_await bench.stop();
}

TEST(AutoUpdateDispatch, a_running_server_is_warned_and_the_update_sent_after_the_announcement_time)
{
    for (bool fails : { false, true }) {
        // Declared before the bench and so destroyed after it, which keeps the capture in place
        // while the bench is torn down.
        rt::log::Capture capture;
        WatchBench bench;
        ward::testing::run_with_manual_time(bench.clock, 1s, announces_then_waits(bench, fails, capture));
    }
}

// One retry after a refused dispatch: how old the remembered announcement is, which build it
// named, and whether the retry of build 101 must announce again.
struct RetryCase {
    std::string name;
    std::chrono::seconds since_announcement;
    std::uint64_t announced_build;
    bool announces;
};

// Runs the same dispatch twice. The first try announces but is refused because the install is
// busy; the second finds the install free and an announcement record set to the age and build of
// the case.
asio::awaitable<void> refused_then_retried(WatchBench& bench, RetryCase c, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true, 60), InstanceState::running());
    bench.world_op_busy->store(true); // A restore owns the install.
    co_await run_auto_update_dispatch(dispatch_for(bench, Announcement::Announce, 60));
    auto const warned = warnings(capture);
    EXPECT_EQ(warned.size(), 1u);
    for (auto const& line : warned) {
        EXPECT_EQ(line.message, "auto-update dispatch refused; it will be retried on the next tick");
        EXPECT_NE(line.field("error").find("owns this instance's install directory right now"), std::string::npos) << line.field("error");
    }
    EXPECT_FALSE(bench.watch->dispatch_records->find(watched_id)) << "the record is forgotten so the next pass retries";
    EXPECT_TRUE(bench.take_commands().empty());

    bench.world_op_busy->store(false);
    // Replaces the announcement record that the first try left, so each case decides what the
    // retry sees without letting the time pass.
    bench.watch->announce_records->remember(watched_id, c.announced_build, bench.clock.now() - c.since_announcement);
    auto const retried = bench.clock.now();
    // dispatch_for claims build 101 again, which works because the refusal removed the first
    // claim.
    co_await run_auto_update_dispatch(dispatch_for(bench, Announcement::Announce, 60));
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 }) << c.name;
    // The count covers both tries: 1 announcement from the refused one, plus 1 if the retry
    // announces too.
    EXPECT_EQ(bench.control->calls().size(), c.announces ? 2u : 1u) << c.name;
    EXPECT_EQ(bench.clock.now() - retried, c.announces ? 60s : 0s) << c.name;
    co_await bench.stop();
}

TEST(AutoUpdateDispatch, a_retry_within_an_hour_of_announcing_the_same_build_neither_announces_nor_waits)
{
    // The hour is exclusive at its end: 3599 s still counts as announced and 3600 s does not. The
    // build must match as well, so a fresh announcement of build 100 does not cover build 101.
    std::vector<RetryCase> const cases {
        { "announced just now (the refused try)", 0s, 101, false },
        { "announced 3599 s ago", 3599s, 101, false },
        { "announced an hour ago", 3600s, 101, true },
        { "announced another build", 0s, 100, true },
    };
    for (auto const& c : cases) {
        rt::log::Capture capture;
        WatchBench bench;
        ward::testing::run_with_manual_time(bench.clock, 1s, refused_then_retried(bench, c, capture));
    }
}

// Removes the instance 10 s into a 30 s announcement. The dispatch still holds its copy of the
// spec, but sending the command needs the manager to know the instance, so it fails there.
asio::awaitable<void> deleted_during_the_wait(WatchBench& bench, rt::log::Capture const& capture)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true, 30), InstanceState::running());
    bench.manager->tasks().spawn(run_auto_update_dispatch(dispatch_for(bench, Announcement::Announce, 30)), "dispatch under test");
    co_await bench.clock.wait_for(10s);
    bench.remove(watched_id);
    // 10 s + 30 s = 40 s, well past the end of the announcement, so the dispatch has finished when
    // the log is read.
    co_await bench.clock.wait_for(30s);
    auto const warned = warnings(capture);
    EXPECT_EQ(warned.size(), 1u);
    for (auto const& line : warned)
        EXPECT_EQ(line.field("error"), "invalid spec: unknown instance " + watched_id.text());
    EXPECT_FALSE(bench.watch->dispatch_records->find(watched_id));
    co_await bench.stop();
}

TEST(AutoUpdateDispatch, an_instance_deleted_during_the_announcement_wait_fails_as_unknown_and_forgets_its_record)
{
    rt::log::Capture capture;
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, deleted_during_the_wait(bench, capture));
}

asio::awaitable<void> record_gone_meanwhile(WatchBench& bench)
{
    bench.start(co_await asio::this_coro::executor);
    bench.add(bench.spec(watched_id, "alpha", true, 0), InstanceState::running());
    auto dispatch = dispatch_for(bench, Announcement::Announce, 0);
    // The forget has to come first: a claim for 105 would be turned down as outstanding while the
    // record for 101 is in flight.
    bench.watch->dispatch_records->forget(watched_id, 101);
    (void)bench.watch->dispatch_records->claim(watched_id, 105); // The watch moved on to another build.
    co_await run_auto_update_dispatch(std::move(dispatch));
    EXPECT_TRUE(bench.control->calls().empty()) << "an announcement time of 0 announces nothing";
    EXPECT_EQ(updates_for(bench.take_commands()), Builds { 101 });
    // The record for 105 still has no snapshot and no time. Completing it here would make the
    // watch take build 105 as sent although only 101 was.
    EXPECT_EQ(bench.watch->dispatch_records->find(watched_id), (DispatchRecord { .remote = 105 })) << "another build's record is left alone";
    co_await bench.stop();
}

TEST(AutoUpdateDispatch, completes_only_the_record_of_its_own_build)
{
    WatchBench bench;
    ward::testing::run_with_manual_time(bench.clock, 1s, record_gone_meanwhile(bench));
}

TEST(DispatchRecords, a_claim_replaces_only_a_settled_record_of_an_older_build)
{
    auto const now = rt::Clock::SteadyTime {} + 10s;
    struct Case {
        std::string name;
        // The record in place before the claim. A row that sets dispatched_at must set snapshot
        // too, because the setup below reads both.
        std::optional<DispatchRecord> held;
        std::uint64_t remote;
        DispatchClaim claim;
    };
    // A record without dispatched_at is in flight and blocks every claim in the table. A settled
    // one gives way only to a newer build: 100 yields to 101, but 101 does not yield to 101, so
    // one build is not dispatched twice.
    std::vector<Case> const cases {
        { "nothing held", std::nullopt, 101, DispatchClaim::Claimed },
        { "in flight for the same build", DispatchRecord { .remote = 101 }, 101, DispatchClaim::Outstanding },
        { "in flight for an older build", DispatchRecord { .remote = 100 }, 101, DispatchClaim::Outstanding },
        { "settled for the same build", DispatchRecord { .remote = 101, .snapshot = 1, .dispatched_at = now }, 101, DispatchClaim::Outstanding },
        { "settled for an older build", DispatchRecord { .remote = 100, .snapshot = 1, .dispatched_at = now }, 101, DispatchClaim::Replaced },
    };
    for (auto const& c : cases) {
        DispatchRecords records;
        // The held record is built through the class's own calls: claim puts it in flight, and
        // complete settles it.
        if (c.held) {
            (void)records.claim(watched_id, c.held->remote);
            if (c.held->dispatched_at)
                records.complete(watched_id, c.held->remote, *c.held->snapshot, *c.held->dispatched_at);
        }
        EXPECT_EQ(records.claim(watched_id, c.remote), c.claim) << c.name;
    }

    // A second store for the other way out: a settled record is dropped once the installed build
    // shows that its update arrived.
    DispatchRecords records;
    (void)records.claim(watched_id, 101);
    EXPECT_FALSE(records.forget_installed(watched_id, 101)) << "a dispatch still in flight is kept";
    records.complete(watched_id, 101, 0, now);
    // Installed build 100 is still older than the dispatched 101, so the record stays; 102 is past
    // it, so the next call drops the record.
    EXPECT_FALSE(records.forget_installed(watched_id, 100));
    EXPECT_TRUE(records.forget_installed(watched_id, 102));
}

} // namespace
} // namespace ward::instance::auto_update_tests

namespace ward::instance::auto_update_tests {
namespace {

/// The states the instance publishes until it leaves Updating.
asio::awaitable<std::vector<InstanceState>> states_through_the_update(EventReceiver& events)
{
    std::vector<InstanceState> seen;
    bool updating = false;
    // The cap bounds the wait for an instance that keeps publishing states but never leaves
    // Updating.
    while (seen.size() < 64) {
        auto item = co_await events.recv();
        auto const* event = std::get_if<ManagerEvent>(&item);
        if (!event) {
            // A closed channel brings no more events, so the states seen so far are returned.
            // Other items that are not events are skipped.
            if (std::holds_alternative<rt::BroadcastClosed>(item))
                break;
            continue;
        }
        auto const* state = std::get_if<event::State>(&event->kind);
        if (!state)
            continue;
        // Stored before the end is checked, so the last element is the state that followed
        // Updating. For Stopped, Updating, Updating, Stopped all four are returned, and the first
        // Stopped does not end the loop because no update had begun.
        seen.push_back(state->state);
        if (state->state.is<state::Updating>())
            updating = true;
        else if (updating)
            break;
    }
    co_return seen;
}

asio::awaitable<void> a_pass_updates_a_stopped_instance(WatchBench& bench, std::filesystem::path backups)
{
    bench.start(co_await asio::this_coro::executor);
    bench.manager->schedule_context()->set({ .backup_root = backups, .keep_last = 5 });
    // The installed build is scripted by order of reads: the first gives 100, which makes the
    // remote 101 an update, and later reads give 101 as if the install had happened.
    bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 100 }); // The watch's read.
    bench.steam->answers.installed_buildid.set_default(std::optional<std::uint64_t> { 101 });
    bench.steam->answers.remote_buildid.set_default(core::CoreErrorOr<std::uint64_t> { 101 });
    bench.steam->answers.install_or_update.set_default(core::CoreErrorOr<std::uint64_t> { 101 });
    // Subscribed before the pass, so the states published while the update starts are not missed.
    auto events = bench.manager->subscribe();
    auto handle = bench.register_running_actor(bench.spec(watched_id, "alpha", true), InstanceState::stopped());

    co_await bench.pass();
    auto const states = co_await states_through_the_update(events);
    EXPECT_FALSE(states.empty());
    if (!states.empty()) {
        EXPECT_EQ(states.back(), InstanceState::stopped()) << states.back().text();
    }
    // The notification worker classifies on the blocking pool: wait for its deliveries, not for the clock.
    auto handed_over = bench.notifier->watch_count();
    // Three deliveries are expected: available, started, finished. If the counter closes early the
    // loop ends, and the comparison below then fails instead of the test hanging.
    while (handed_over.current() < 3) {
        auto const changed = co_await handed_over.changed();
        if (!changed)
            break;
    }
    EXPECT_EQ(bench.notifier->texts(),
        (std::vector<std::string> { "alpha: update available, build 101", "alpha: update started", "alpha: update finished, now on build 101" }));
    auto const calls = bench.steam->calls();
    // Searches the calls instead of comparing the whole list, because the build reads are recorded
    // there as well.
    bool const updated_for_101 = std::ranges::any_of(calls, [](ward::testing::SteamCall const& call) {
        return call.op == ward::testing::SteamOp::InstallOrUpdate && call.target_buildid == 101u;
    });
    EXPECT_TRUE(updated_for_101) << "SteamCMD ran for the build the watch dispatched";
    // Gives up this body's handle to the actor before the bench is stopped.
    handle = ActorHandle {};
    co_await bench.stop();
}

TEST(AutoUpdateEndToEnd, a_watch_pass_updates_a_stopped_instance_through_its_actor_and_the_operator_hears_of_it)
{
    WatchBench bench;
    ward::testing::TempDir backups { "auto-update-backups" };
    ward::testing::run_with_manual_time(bench.clock, 1ms, a_pass_updates_a_stopped_instance(bench, backups.path));
}

} // namespace
} // namespace ward::instance::auto_update_tests
