/*
 * Checks which scheduled tasks get a runner, when a later arming replaces runners, and how they
 * end. Each test builds its own bench, adds instances to its manager and then looks runners up by
 * instance and task id. Generations order the rearms: the manager records the one last applied for
 * an instance, and a rearm has to carry a higher number to take effect. Where log messages are
 * checked, the capture is declared before the bench, so it is listening while the bench is set up
 * and outlives it.
 */
#include "schedule/schedule_support.h"

#include <gtest/gtest.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance::arming_tests {
namespace {

using namespace testing;
using ward::testing::eventually;
using namespace std::chrono_literals;


// Three different ids with the middle task disabled, so an instance armed with this schedule is
// expected to have two runners, for `task_a` and `task_c`.
std::vector<core::ScheduledTask> three_tasks_one_disabled()
{
    return {
        task(task_a, "0 4 * * *", core::TaskAction::restart()),
        task(task_b, "0 5 * * *", core::TaskAction::backup(), false),
        task(task_c, "0 6 * * *", core::TaskAction::update()),
    };
}

// Counts events whose message is exactly equal to the text; a longer message that contains it does
// not count.
std::size_t count_messages(rt::log::Capture const& capture, std::string_view message)
{
    auto events = capture.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto const& e) { return e.message == message; }));
}

TEST(SchedulerArming, one_runner_per_enabled_task_keyed_by_instance_and_task)
{
    ScheduleBench bench;
    bench.add(bench.spec(alpha_id, "alpha", three_tasks_one_disabled()));
    EXPECT_EQ(bench.runner_count(alpha_id), 2u);
    EXPECT_TRUE(bench.runner(alpha_id, task_a));
    EXPECT_FALSE(bench.runner(alpha_id, task_b));
    EXPECT_TRUE(bench.runner(alpha_id, task_c));
    EXPECT_EQ(bench.manager->scheduler().generation(), 1u);
    auto held = bench.manager->scheduler().hold();
    EXPECT_EQ(held.armed_generations().at(alpha_id), 1u);
}

TEST(SchedulerArming, a_schedule_with_a_repeated_task_id_gets_no_runner)
{
    rt::log::Capture capture;
    ScheduleBench bench;
    // Only `task_b` is repeated, yet `task_a` must get no runner either: one duplicate refuses the
    // whole schedule, with a single log event that names the repeated id.
    bench.add(bench.spec(alpha_id, "alpha",
        { task(task_a, "0 4 * * *", core::TaskAction::restart()), task(task_b, "0 5 * * *", core::TaskAction::restart()),
            task(task_b, "0 6 * * *", core::TaskAction::update()) }));
    EXPECT_EQ(bench.runner_count(alpha_id), 0u);
    auto events = capture.events_for("ward_core::manager::registry");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.at(0).message, "refusing to spawn any scheduler runner for a schedule with duplicate task ids");
    EXPECT_EQ(events.at(0).field("task_id"), task_b);
    auto held = bench.manager->scheduler().hold();
    EXPECT_EQ(held.armed_generations().at(alpha_id), 1u) << "the generation is recorded all the same";
}

TEST(SchedulerArming, arming_again_keeps_the_runners_that_exist)
{
    rt::log::Capture capture;
    ScheduleBench bench;
    auto spec = bench.spec(alpha_id, "alpha", three_tasks_one_disabled());
    bench.add(spec);
    auto first = bench.runner(alpha_id, task_a);
    // Arms the same spec a second time. Its two enabled tasks already have runners, so there are
    // two refusals, and the runner held from before must still be the one in place and not
    // aborted.
    arm_scheduler(*bench.manager, spec);
    EXPECT_EQ(count_messages(capture, "refusing to replace an existing scheduler runner handle"), 2u);
    EXPECT_EQ(bench.runner(alpha_id, task_a), first);
    EXPECT_FALSE(first->aborted());
}

TEST(SchedulerArming, rearms_apply_only_newer_generations)
{
    struct Case {
        char const* name;
        std::uint64_t recorded;
        std::uint64_t late;
        bool applied;
    };
    // The middle case sets the rule at its edge: with 9 recorded, another 9 counts as overtaken
    // and 10 is the first that applies.
    Case const cases[] = {
        { "older arrives after newer", 9, 7, false },
        { "equal generation", 9, 9, false },
        { "newer one", 9, 10, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::log::Capture capture;
        ScheduleBench bench;
        // Added without arming, so the rearm that follows, with generation 9, is what creates the
        // first runner.
        bench.add(bench.spec(alpha_id, "alpha"), InstanceState::stopped(), false);
        rearm_scheduler(*bench.manager, alpha_id, c.recorded, bench.spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart()) }));
        auto recorded_runner = bench.runner(alpha_id, task_a);
        ASSERT_TRUE(recorded_runner);

        // Uses `task_b` where the first rearm used `task_a`, so the runner that exists tells which
        // schedule won. With 10, the runner of `task_a` is aborted and `task_b` has one; with 7 or
        // 9, `task_a` keeps its runner and one skip message is logged.
        rearm_scheduler(*bench.manager, alpha_id, c.late, bench.spec(alpha_id, "alpha", { task(task_b, "0 5 * * *", core::TaskAction::restart()) }));
        EXPECT_EQ(recorded_runner->aborted(), c.applied);
        EXPECT_EQ(bench.runner(alpha_id, task_a) != nullptr, !c.applied);
        EXPECT_EQ(bench.runner(alpha_id, task_b) != nullptr, c.applied);
        EXPECT_EQ(count_messages(capture, "skipping a scheduler rearm an equal-or-newer one has already overtaken"), c.applied ? 0u : 1u);
        auto held = bench.manager->scheduler().hold();
        // A skipped rearm must not lower the record: 7 arriving after 9 leaves 9.
        EXPECT_EQ(held.armed_generations().at(alpha_id), std::max(c.recorded, c.late));
    }
}

TEST(SchedulerArming, a_rearm_without_a_spec_ends_only_that_instances_runners_for_good)
{
    ScheduleBench bench;
    bench.add(bench.spec(alpha_id, "alpha", three_tasks_one_disabled()));
    // Beta uses the same task ids as alpha, so this would fail if runners were found or ended by
    // task id alone.
    bench.add(bench.spec(beta_id, "beta", three_tasks_one_disabled()));
    auto alpha_runner = bench.runner(alpha_id, task_a);
    auto beta_runner = bench.runner(beta_id, task_a);

    // The number is taken before the rearm is made, as a command does, which lets the test send an
    // older one afterwards.
    auto const delete_generation = bench.manager->scheduler().next_generation();
    rearm_scheduler(*bench.manager, alpha_id, delete_generation, std::nullopt);
    EXPECT_EQ(bench.runner_count(alpha_id), 0u);
    EXPECT_TRUE(alpha_runner->aborted());
    // The abort mark is there as soon as the rearm returns, but the runner finishes by itself a
    // little later, so its end has to be waited for.
    ASSERT_TRUE(eventually([&] { return alpha_runner->ended(); })) << "the sleeping runner ends at once";
    EXPECT_EQ(bench.runner_count(beta_id), 2u);
    EXPECT_FALSE(beta_runner->aborted());

    // A save that took its generation before the delete and arrives after it revives nothing.
    rearm_scheduler(*bench.manager, alpha_id, delete_generation - 1, bench.spec(alpha_id, "alpha", three_tasks_one_disabled()));
    EXPECT_EQ(bench.runner_count(alpha_id), 0u);
}

TEST(SchedulerArming, a_new_backup_destination_reaches_the_next_backup_without_a_rearm)
{
    // The clock starts 30 seconds before a full minute and the task matches each minute, so the
    // first fire is due at 04:00:00.
    ScheduleBench bench { utc(2025, 3, 9, 3, 59, 30) };
    bench.add(bench.spec(alpha_id, "alpha", { task(task_a, "* * * * *", core::TaskAction::backup()) }), InstanceState::running());
    std::vector<std::string> lines;
    // Adds up what the calls return, which relies on `log_lines` handing out a line once; a
    // repeated line would break the exact comparison below.
    auto collect = [&] {
        auto more = bench.log_lines();
        lines.insert(lines.end(), more.begin(), more.end());
    };
    ASSERT_TRUE(bench.drive([&] { collect(); return lines.size() == 1; }, 1s, 120));
    // Nothing is re-armed between the two fires, so the runner must read the destination when it
    // fires and not keep the one from when it was armed.
    set_schedule_context(*bench.manager, bench.data.path / "backups", 5);
    ASSERT_TRUE(bench.drive([&] { collect(); return lines.size() == 2; }, 1s, 120));
    EXPECT_EQ(lines, (std::vector<std::string> { "scheduled backup skipped for alpha: no backup destination is configured", "scheduled backup fired for alpha" }));
    // Two fires but one backup: the first was skipped for lack of a destination.
    EXPECT_EQ(bench.actions->backups.size(), 1u);
    EXPECT_EQ(bench.manager->schedule_context()->read().keep_last, 5u);
}

TEST(SchedulerArming, cancelling_the_managers_tasks_ends_sleeping_runners_quietly)
{
    rt::log::Capture capture;
    ScheduleBench bench;
    bench.add(bench.spec(alpha_id, "alpha", three_tasks_one_disabled()));
    auto runner = bench.runner(alpha_id, task_a);
    // Lets the runners go to sleep before the cancel, so that the test covers waking them and not
    // a runner that had yet to start.
    ASSERT_TRUE(bench.settle());
    bench.manager->tasks().cancel();
    ASSERT_TRUE(bench.manager->tasks().wait_idle(ward::testing::eventually_budget));
    EXPECT_TRUE(runner->ended());
    EXPECT_FALSE(capture.mentions("a background task ended with an exception"));
}

} // namespace
} // namespace ward::instance::arming_tests
