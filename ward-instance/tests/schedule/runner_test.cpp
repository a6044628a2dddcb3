#include "schedule/schedule_support.h"

#include <gtest/gtest.h>
#include <ward/instance/schedule/arming.h>
#include <ward/instance/schedule/commands.h>
#include <ward/instance/schedule/runner.h>
#include <ward/rt/log.h>
#include <ward/rt/utc_time.h>
#include <ward/testing/eventually.h>

namespace ward::instance::runner_tests {
namespace {

using namespace testing;
using ward::testing::eventually;
using namespace std::chrono_literals;


std::string stamp(chr::system_clock::time_point when) { return rt::format_rfc3339_utc(when, rt::SubSecondDigits::Milli); }

TEST(SchedulerRunner, fires_within_the_matching_utc_second)
{
    ScheduleBench bench { utc(2025, 3, 9, 3, 59, 59, 500) };
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart()) }), InstanceState::running());
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 1; }, 100ms, 50));
    EXPECT_EQ(stamp(bench.actions->restarts.at(0)).substr(0, 19), "2025-03-09T04:00:00");
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        auto more = bench.log_lines();
        lines.insert(lines.end(), more.begin(), more.end());
        return !lines.empty();
    }));
    EXPECT_EQ(lines, std::vector<std::string> { "scheduled restart fired for alpha" });
}

TEST(SchedulerRunner, a_runner_started_on_the_match_waits_for_the_next_day)
{
    ScheduleBench bench { utc(2025, 3, 9, 4, 0, 0) };
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart()) }), InstanceState::running());
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 1; }, 60s, 24 * 60 + 2));
    EXPECT_EQ(stamp(bench.actions->restarts.at(0)).substr(0, 16), "2025-03-10T04:00");
}

TEST(SchedulerRunner, each_action_publishes_its_outcome_line)
{
    struct Case {
        char const* name;
        core::TaskAction action;
        InstanceState state;
        bool backup_root;
        bool world_op_owns;
        std::string line;
        event::LogNotice notice { event::LogNotice::Plain };
    };
    std::string const busy = "invalid spec: refusing to Update alpha: a restore, migration, WorldOption repair or backup owns this instance's install directory right now";
    Case const cases[] = {
        { "restart of a stopped instance", core::TaskAction::restart(), InstanceState::stopped(), false, false, "scheduled restart fired for alpha" },
        { "backup without a destination", core::TaskAction::backup(), InstanceState::running(), false, false,
            "scheduled backup skipped for alpha: no backup destination is configured", event::LogNotice::ScheduledTaskFailed },
        { "backup with a destination", core::TaskAction::backup(), InstanceState::running(), true, false, "scheduled backup fired for alpha" },
        { "update", core::TaskAction::update(), InstanceState::running(), false, false, "scheduled update fired for alpha" },
        { "update while a restore owns the install", core::TaskAction::update(), InstanceState::stopped(), false, true, "scheduled update failed for alpha: " + busy,
            event::LogNotice::ScheduledTaskFailed },
        { "announce while stopping", core::TaskAction::announce("bye"), InstanceState::stopping(StopPhase {}), false, false, "scheduled announce fired for alpha" },
        { "announce while running", core::TaskAction::announce("Restart in 5 minutes"), InstanceState::running(Health::Degraded), false, false,
            "scheduled announce fired for alpha" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::log::Capture capture;
        ScheduleBench bench { utc(2025, 3, 9, 3, 59, 30) };
        if (c.backup_root)
            set_schedule_context(*bench.manager, bench.data.path / "backups", 3);
        std::optional<WorldOpGuard> guard;
        if (c.world_op_owns)
            guard = WorldOpGuard::claim(bench.world_ops, alpha_id);
        bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "* * * * *", c.action) }), c.state);
        std::vector<event::Log> lines;
        ASSERT_TRUE(bench.drive([&] {
            auto more = bench.logs();
            lines.insert(lines.end(), more.begin(), more.end());
            return !lines.empty();
        }, 1s, 120));
        EXPECT_EQ(lines, (std::vector<event::Log> { { .message = c.line, .notice = c.notice } }));

        auto const kind = c.action.kind;
        EXPECT_EQ(bench.actions->restart_count(), kind == core::TaskActionKind::Restart ? 1u : 0u);
        EXPECT_EQ(bench.actions->backups.size(), c.backup_root ? 1u : 0u);
        if (c.backup_root) {
            EXPECT_EQ(bench.actions->backups.at(0).second, FireOrigin::Scheduled);
        }
        auto queued = bench.actors.at(alpha_id)->mailbox.try_recv();
        EXPECT_EQ(queued.has_value(), kind == core::TaskActionKind::Update && !c.world_op_owns);
        if (queued) {
            EXPECT_EQ(*queued, ActorCommand { command::Update {} });
        }
        auto calls = bench.control->calls();
        bool const announced = kind == core::TaskActionKind::Announce && c.state.is<state::Running>();
        ASSERT_EQ(calls.size(), announced ? 1u : 0u);
        if (announced) {
            EXPECT_EQ(calls.at(0).args, std::vector<std::string> { c.action.message });
        }

        bool const skipped_warn = kind == core::TaskActionKind::Backup && !c.backup_root;
        auto warns = capture.events_for(schedule_log_target);
        EXPECT_EQ(std::count_if(warns.begin(), warns.end(), [](auto const& e) { return e.message == "scheduled backup fired but no backup destination is configured; skipping"; }),
            skipped_warn ? 1 : 0);
        EXPECT_EQ(std::count_if(warns.begin(), warns.end(), [](auto const& e) { return e.message == "scheduled task fire failed"; }), c.world_op_owns ? 1 : 0);
    }
}

TEST(SchedulerRunner, a_failed_fire_is_logged_and_the_runner_carries_on)
{
    rt::log::Capture capture;
    ScheduleBench bench { utc(2025, 3, 9, 3, 59, 30) };
    bench.script->restart_fails = core::CoreError::proc("instance x: its actor task is no longer running");
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "* * * * *", core::TaskAction::restart()) }), InstanceState::running());
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 2; }, 1s, 200));
    auto lines = bench.log_lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines.at(0), "scheduled restart failed for alpha: process error: instance x: its actor task is no longer running");
    auto warns = capture.events_for(schedule_log_target);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns.at(0).message, "scheduled task fire failed");
    EXPECT_EQ(warns.at(0).field("task"), task_a);
    EXPECT_EQ(stamp(bench.actions->restarts.at(1)).substr(0, 16), "2025-03-09T04:01");
}

TEST(SchedulerRunner, a_wall_clock_jump_ends_the_sleep_within_a_minute)
{
    ScheduleBench bench { utc(2025, 3, 9, 2, 30, 0) };
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart()) }), InstanceState::running());
    ASSERT_TRUE(bench.settle());
    auto const changed = bench.clock.now();
    bench.clock.set_system_time(utc(2025, 3, 9, 4, 30, 0)); // Set forward by two hours.
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 1; }, 1s, 61));
    EXPECT_LE(bench.clock.now() - changed, chr::steady_clock::duration { 60s });
    EXPECT_EQ(bench.actions->restart_count(), 1u) << "fired once, not for every missed second";
}

TEST(SchedulerRunner, a_suspended_machine_fires_once_within_a_minute_of_resuming)
{
    ScheduleBench bench { utc(2025, 3, 9, 3, 0, 0) };
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart()) }), InstanceState::running());
    ASSERT_TRUE(bench.settle());
    auto const resumed = bench.clock.now();
    // Suspended across the fire: the calendar moved three hours, the steady clock did not.
    bench.clock.set_system_time(utc(2025, 3, 9, 6, 0, 0));
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 1; }, 1s, 61));
    EXPECT_LE(bench.clock.now() - resumed, chr::steady_clock::duration { 60s });
    // The next fire is tomorrow's: an hour of driving fires nothing more.
    EXPECT_FALSE(bench.drive([&] { return bench.actions->restart_count() > 1; }, 60s, 60));
}

TEST(SchedulerRunner, a_wall_clock_set_back_during_the_sleep_does_not_fire_the_same_second_twice)
{
    ScheduleBench bench { utc(2025, 3, 9, 3, 0, 0) };
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart()) }), InstanceState::running());
    ASSERT_TRUE(bench.settle());
    ASSERT_TRUE(bench.drive([&] { return bench.clock.system_now() >= utc(2025, 3, 9, 3, 30, 0); }, 60s, 31));
    // Set back by half an hour: the monotonic clock ends the sleep while the calendar still reads 03:30.
    bench.clock.set_system_time(utc(2025, 3, 9, 3, 0, 0));
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 1; }, 60s, 40));
    // The calendar reaches 04:00 again: that second has had its fire, the next is tomorrow's.
    EXPECT_FALSE(bench.drive([&] { return bench.actions->restart_count() > 1; }, 60s, 90));
}

TEST(SchedulerRunner, the_next_match_is_computed_after_a_long_action)
{
    ScheduleBench bench { utc(2025, 3, 9, 3, 59, 0) };
    bench.script->backup_takes = 7min;
    set_schedule_context(*bench.manager, bench.data.path / "backups", 3);
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "*/5 * * * *", core::TaskAction::backup()) }), InstanceState::running());
    ASSERT_TRUE(bench.drive([&] { return bench.actions->backups.size() == 2; }, 1s, 30 * 60));
    EXPECT_EQ(stamp(bench.actions->backups.at(0).first).substr(0, 19), "2025-03-09T04:00:00");
    EXPECT_EQ(stamp(bench.actions->backups.at(1).first).substr(0, 19), "2025-03-09T04:10:00");
}

TEST(SchedulerRunner, tasks_that_cannot_run_end_their_runner_without_firing)
{
    struct Case {
        char const* name;
        core::TaskAction action;
        char const* cron;
        rt::log::Level level;
        char const* message;
    };
    Case const cases[] = {
        { "unknown action", core::TaskAction::unknown(), "* * * * *", rt::log::Level::Warn,
            "skipping a scheduled task created by a newer Hostwarden: this build does not know its action, so it is kept but never fired" },
        { "never matches", core::TaskAction::restart(), "0 0 30 2 *", rt::log::Level::Error, "scheduled task runner exiting: invalid cron" },
        { "does not parse", core::TaskAction::restart(), "every day", rt::log::Level::Error, "scheduled task runner exiting: invalid cron" },
        // A step whose sum with its start does not fit an int, from a profile written by other means.
        { "step past every value", core::TaskAction::restart(), "1/2147483647 * * * *", rt::log::Level::Error, "scheduled task runner exiting: invalid cron" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::log::Capture capture;
        ScheduleBench bench;
        bench.add(bench.spec(alpha_id, "alpha", { task(task_a, c.cron, c.action) }), InstanceState::running());
        auto control = bench.runner(alpha_id, task_a);
        ASSERT_TRUE(control) << "an enabled task gets a runner whatever it does";
        ASSERT_TRUE(eventually([&] { return control->ended(); }));
        EXPECT_TRUE(bench.runner(alpha_id, task_a)) << "its handle stays until the next re-arm";
        auto events = capture.events_for(schedule_log_target);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.at(0).level, c.level);
        EXPECT_EQ(events.at(0).message, c.message);
        EXPECT_EQ(events.at(0).field("task"), task_a);
        if (c.level == rt::log::Level::Error) {
            EXPECT_EQ(events.at(0).field("error").rfind(std::string { "invalid spec: invalid cron expression " } + c.cron + ": ", 0), 0u);
            // A stored expression this build refuses is told to the operator, once however often the task is armed.
            auto logs = bench.logs();
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].notice, event::LogNotice::ScheduledTaskFailed);
            std::string const head = "The scheduled restart task of alpha never runs: ";
            std::string const tail = ". Delete it in the Schedule tab and add it again with an expression this build accepts.";
            auto const& told = logs[0].message;
            ASSERT_TRUE(told.starts_with(head + "invalid cron expression " + c.cron + ": ") && told.ends_with(tail)) << told;
            auto const why = told.substr(head.size(), told.size() - head.size() - tail.size());
            auto const spec = bench.manager->find_instance_spec(alpha_id);
            ASSERT_TRUE(spec);
            rearm_scheduler(*bench.manager, alpha_id, bench.manager->scheduler().next_generation(), *spec);
            auto again = bench.runner(alpha_id, task_a);
            ASSERT_TRUE(again);
            ASSERT_TRUE(eventually([&] { return again->ended(); }));
            EXPECT_TRUE(bench.log_lines().empty()) << "told once";
            auto rows = schedule_get(*bench.manager, alpha_id);
            ASSERT_TRUE(rows);
            EXPECT_EQ((*rows)[0].refused, refused_task_text(why)) << "the Schedule tab marks the task with the same reason";
        } else {
            EXPECT_TRUE(bench.log_lines().empty());
        }
        EXPECT_EQ(bench.actions->restart_count(), 0u);
    }
}

TEST(SchedulerRunner, a_rearm_during_a_fired_restart_lets_the_restart_complete)
{
    ScheduleBench bench { utc(2025, 3, 9, 3, 59, 30) };
    bench.script->restart_takes = 5min; // The drain between the stop and the start.
    bench.add(bench.spec(alpha_id, "alpha",
                  { task(task_a, "0 4 * * *", core::TaskAction::restart()), task(task_b, "0 5 * * *", core::TaskAction::restart()) }),
        InstanceState::running());
    // NB: the other runner's waits count as settled while the fire is on its way, so time may run on a little.
    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_count() == 1; }, 1s, 100'000));
    auto fired = bench.runner(alpha_id, task_a);
    auto sleeping = bench.runner(alpha_id, task_b);

    rearm_scheduler(*bench.manager, alpha_id, bench.manager->scheduler().next_generation(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return fired->ended() && sleeping->ended(); }));
    EXPECT_EQ(bench.runner_count(alpha_id), 0u);

    ASSERT_TRUE(bench.drive([&] { return bench.actions->restart_ends.size() == 1; }, 1s, 6 * 60));
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        auto more = bench.log_lines();
        lines.insert(lines.end(), more.begin(), more.end());
        return !lines.empty();
    }));
    EXPECT_EQ(lines, std::vector<std::string> { "scheduled restart fired for alpha" });
    EXPECT_EQ(bench.clock.waiters(), 0u) << "the aborted runners wait for nothing";
    EXPECT_EQ(bench.actions->restart_count(), 1u);
}

} // namespace
} // namespace ward::instance::runner_tests
