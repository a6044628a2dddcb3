/*
 * Drives the schedule commands end to end: listing, saving, updating and running a task now. The
 * bench stores a profile on disk and registers the same spec with a manager, so a test can compare
 * what a command answered with what reached the file, the manager's copy and the runners. A
 * refused save must leave the stored tasks and the scheduler's generation as they were, while an
 * applied one swaps the schedule and re-arms it. Bad rows come back as violations in a successful
 * answer, but repeated ids or too many tasks fail the whole command.
 */
#include "schedule/schedule_support.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <ward/core/profile/store.h>
#include <ward/core/model/spec_json.h>
#include <ward/instance/schedule/commands.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>
#include <ward/testing/files.h>
#include <ward/testing/run.h>

namespace ward::instance::commands_tests {
namespace {

using namespace testing;
using namespace std::chrono_literals;


// Fills in the fields a client would send and leaves `refused` at its default, which is written as
// null.
ScheduledTaskDto row(std::string id, std::string cron, TaskActionDtoKind kind, bool enabled = true, std::string message = {})
{
    return ScheduledTaskDto { .id = std::move(id), .cron = std::move(cron), .action = { kind, std::move(message) }, .enabled = enabled };
}

/// A bench whose instance alpha is registered (not armed) with a stored profile holding a newer build's task.
struct CommandsBench : ScheduleBench {
    core::ScheduledTask newer;

    // Makes the newer build's task by writing a normal one to JSON, giving it an action this build
    // does not know and an extra field, and reading it back. The parser must accept both, since
    // the result is dereferenced at once.
    CommandsBench()
    {
        auto json = core::scheduled_task_to_json(task(newer_task, "every full moon", core::TaskAction::restart(), true));
        json["action"] = "Reboot";
        json["grace_secs"] = 90;
        newer = *core::scheduled_task_from_json(json);
        auto spec = this->spec(alpha_id, "alpha", { task(task_a, "0 4 * * *", core::TaskAction::restart(), false), newer });
        // The profile has to be on disk before a command runs: a save reads the stored one while
        // it writes the new one.
        EXPECT_TRUE(core::save_profile(data.path, spec));
        // Registered but not armed, so the generation stays 0 until a save re-arms, and the tests
        // use that to show that a refused save did not.
        add(spec, InstanceState::running(), false);
    }

    // Expects the command itself to succeed, which it also does when rows are refused; callers
    // then look at `applied` and `violations`. A failed command is reported here and gives a
    // default result, so the caller does not read an empty one.
    ScheduleSaveResult save(std::vector<ScheduledTaskDto> rows)
    {
        auto result = ward::testing::run(schedule_save(manager, alpha_id, std::move(rows)));
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result : ScheduleSaveResult {};
    }
    core::CoreErrorOr<void> run_now(std::string_view id) { return ward::testing::run(schedule_run_now(manager, alpha_id, *core::Uuid::parse(id))); }
    // Reads the profile file and not the manager's copy, so an unchanged result means that nothing
    // was written.
    std::vector<core::ScheduledTask> stored()
    {
        auto parsed = core::parse_stored_profile(data.path / "instances" / (alpha_id.text() + ".json"));
        EXPECT_TRUE(parsed) << parsed.error().text();
        return parsed ? parsed->profile.spec.schedule : std::vector<core::ScheduledTask> {};
    }
};

TEST(ScheduleCommands, get_lists_the_stored_tasks_with_a_newer_builds_as_unsupported)
{
    CommandsBench bench;
    auto rows = schedule_get(*bench.manager, alpha_id);
    ASSERT_TRUE(rows);
    // The cron of the newer build's task is no valid expression here, but it is shown as stored;
    // listing does not check it.
    EXPECT_EQ(*rows, (std::vector<ScheduledTaskDto> {
                         row(task_a, "0 4 * * *", TaskActionDtoKind::Restart, false),
                         row(newer_task, "every full moon", TaskActionDtoKind::Unsupported),
                     }));
    // Beta is never added to this bench, so it stands for an unknown instance.
    EXPECT_EQ(schedule_get(*bench.manager, beta_id).error().text(), "invalid spec: unknown instance");
}

TEST(ScheduleCommands, rows_are_written_in_their_order_and_read_by_name_or_index)
{
    auto json = scheduled_task_dto_to_json(row(task_a, "@daily", TaskActionDtoKind::Announce, true, "hi"));
    // Compares the whole text, so the order of the keys is part of what is checked.
    EXPECT_EQ(json.dump(), R"({"id":"0190a6b2-0000-7000-8000-00000000000a","cron":"@daily","action":"Announce","message":"hi","enabled":true,"refused":null})");
    // Index 4 stands for Unsupported, and the row is accepted without a message.
    auto by_index = scheduled_task_dto_from_json(nlohmann::json { { "id", "" }, { "cron", "* * * * *" }, { "action", 4 }, { "enabled", false } });
    ASSERT_TRUE(by_index);
    EXPECT_EQ(by_index->action.kind, TaskActionDtoKind::Unsupported);
    EXPECT_FALSE(scheduled_task_dto_from_json(nlohmann::json { { "id", "" }, { "cron", "" }, { "action", 5 }, { "enabled", false } }));
    EXPECT_FALSE(scheduled_task_dto_from_json(nlohmann::json { { "id", "" }, { "cron", "" }, { "action", "Announce" }, { "enabled", false } }));
    EXPECT_EQ(schedule_save_result_to_json(ScheduleSaveResult { { { "x", "bad" } }, false }).dump(),
        R"({"violations":[{"task_id":"x","message":"bad"}],"applied":false})");
}

TEST(ScheduleCommands, a_save_with_a_bad_row_lists_every_violation_and_stores_nothing)
{
    CommandsBench bench;
    auto before = bench.stored();
    // Six rows give five violations, in row order: the valid `task_b` Update row adds none, so
    // violation 2 belongs to the fourth row, 3 to the fifth and 4 to the sixth.
    auto result = bench.save({
        row("", "61 * * * *", TaskActionDtoKind::Backup),
        row("abc", "0 4 * * *", TaskActionDtoKind::Restart),
        row(task_b, "0 4 * * *", TaskActionDtoKind::Update),
        row(task_a, "0 0 30 2 *", TaskActionDtoKind::Restart),
        row("", "* * * * *", TaskActionDtoKind::Unsupported),
        row(task_b, "* * * * *", TaskActionDtoKind::Unsupported),
    });
    EXPECT_FALSE(result.applied);
    ASSERT_EQ(result.violations.size(), 5u);

    // The first row came with an empty id, so the test cannot know the minted one beforehand and
    // checks that it is a version 7 UUID.
    auto minted = core::Uuid::parse(result.violations[0].task_id);
    ASSERT_TRUE(minted) << "a new row's violation names the id minted for it";
    EXPECT_EQ(minted->version(), 7);
    EXPECT_EQ(result.violations[0].message, "invalid spec: invalid cron expression 61 * * * *: the minutes field has 61, outside 0-59");
    EXPECT_EQ(result.violations[1].task_id, "abc");
    EXPECT_EQ(result.violations[1].message, "invalid task id abc: invalid length: expected 32, 36, 38 or 45 characters, found 3");
    EXPECT_EQ(result.violations[2].task_id, task_a);
    // The expression is well formed, but 30 February never comes, so it is refused because the
    // search finds no match.
    EXPECT_EQ(result.violations[2].message, "invalid spec: invalid cron expression 0 0 30 2 *: no time matches within 9 years");
    // No id is minted for an Unsupported row: it can only refer to a stored task, and an empty id
    // refers to none.
    EXPECT_EQ(result.violations[3].task_id, "");
    EXPECT_EQ(result.violations[4].task_id, task_b) << "an Unsupported row whose id holds no newer build's task";
    EXPECT_EQ(bench.stored(), before);
    EXPECT_EQ(bench.manager->scheduler().generation(), 0u) << "nothing was re-armed";
}

TEST(ScheduleCommands, a_save_keeps_a_newer_builds_task_as_it_was_stored)
{
    CommandsBench bench;
    // The rows come in the opposite order to the stored tasks, with both `enabled` flags flipped.
    // The Unsupported row carries no action details, so the save must take these from the stored
    // task and only the flag from the row.
    auto result = bench.save({
        row(newer_task, "every full moon", TaskActionDtoKind::Unsupported, false),
        row(task_a, "0 4 * * *", TaskActionDtoKind::Restart, true),
    });
    EXPECT_TRUE(result.applied);
    EXPECT_TRUE(result.violations.empty());
    auto profile = ward::testing::read_text(bench.data.path / "instances" / (alpha_id.text() + ".json"));
    // Looks at the raw JSON, because `grace_secs` is the extra field added in the bench and has to
    // be seen as it stands in the file.
    auto stored = nlohmann::json::parse(profile)["spec"]["schedule"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["action"], "Reboot");
    EXPECT_EQ(stored[0]["grace_secs"], 90);
    EXPECT_EQ(stored[0]["enabled"], false);
    // Re-armed from the new definition: the enabled restart has its runner, the newer build's task none (disabled now).
    EXPECT_TRUE(bench.runner(alpha_id, task_a));
    EXPECT_FALSE(bench.runner(alpha_id, newer_task));
    // The manager's copy follows the order of the rows, so index 1 is `task_a`, now enabled.
    EXPECT_EQ(bench.manager->instance_spec(alpha_id)->schedule.at(1).enabled, true);
}

TEST(ScheduleCommands, saving_an_empty_schedule_leaves_no_runner)
{
    CommandsBench bench;
    // Gives the instance a runner first, so that the empty save has one to end.
    ASSERT_TRUE(bench.save({ row(task_b, "0 4 * * *", TaskActionDtoKind::Restart) }).applied);
    EXPECT_EQ(bench.runner_count(alpha_id), 1u);
    auto first = bench.runner(alpha_id, task_b);
    auto result = bench.save({});
    EXPECT_TRUE(result.applied);
    EXPECT_TRUE(bench.stored().empty());
    EXPECT_EQ(bench.runner_count(alpha_id), 0u);
    // The runner is no longer listed, so its abort can only be seen through the handle taken
    // before the save.
    EXPECT_TRUE(first->aborted());
}

TEST(ScheduleCommands, update_schedule_refuses_repeated_ids_bad_crons_and_unknown_instances)
{
    CommandsBench bench;
    auto before = bench.stored();
    // The two tasks differ in cron and action; the shared id alone is enough to refuse them.
    auto repeated = ward::testing::run(update_schedule(bench.manager, alpha_id,
        { task(task_a, "0 4 * * *", core::TaskAction::restart()), task(task_a, "0 5 * * *", core::TaskAction::update()) }));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().text(), fmt::format("invalid spec: instance {} has more than one scheduled task with id {}", alpha_id, task_a));

    auto bad = ward::testing::run(update_schedule(bench.manager, alpha_id, { task(task_a, "nope", core::TaskAction::restart()) }));
    ASSERT_FALSE(bad);
    // The message names the task in front of the cron error, so a caller can tell which one is
    // wrong. "nope" counts as one field, hence "found 1".
    EXPECT_EQ(bad.error().text(), fmt::format("invalid spec: task {}: invalid spec: invalid cron expression nope: expected 5, 6 or 7 fields, found 1", task_a));

    auto unknown = ward::testing::run(update_schedule(bench.manager, beta_id, {}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "invalid spec: unknown instance " + beta_id.text());
    EXPECT_EQ(bench.stored(), before);
    EXPECT_EQ(bench.manager->scheduler().generation(), 0u);

    // The save's own duplicate check: two rows with one id fail the command.
    auto twice = ward::testing::run(schedule_save(bench.manager, alpha_id,
        { row(task_b, "0 4 * * *", TaskActionDtoKind::Restart), row(task_b, "0 5 * * *", TaskActionDtoKind::Backup) }));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), fmt::format("invalid spec: instance {} has more than one scheduled task with id {}", alpha_id, task_b));
}

TEST(ScheduleCommands, a_schedule_holds_at_most_64_tasks)
{
    CommandsBench bench;
    // Copies of one row are no duplicates here, because a save mints a new id for a row whose id
    // is empty.
    auto const rows = [](std::size_t count) {
        return std::vector<ScheduledTaskDto>(count, row("", "0 4 * * *", TaskActionDtoKind::Restart));
    };
    // `update_schedule` takes finished tasks, so each needs an id of its own; with a shared one
    // the call could be refused for repeated ids instead of for the count.
    auto const tasks = [](std::size_t count) {
        std::vector<core::ScheduledTask> made;
        for (std::size_t i = 0; i < count; ++i)
            made.push_back(task(core::Uuid::mint_v7().text(), "0 4 * * *", core::TaskAction::restart()));
        return made;
    };
    auto const refusal = [](std::size_t count) {
        return fmt::format("invalid spec: a schedule holds at most 64 tasks and this one has {}; remove some tasks and save again", count);
    };
    auto before = bench.stored();
    // 65 is the first count over the limit. Both commands must give the same refusal.
    for (std::size_t const count : { 65u, 1000u }) {
        auto saved = ward::testing::run(schedule_save(bench.manager, alpha_id, rows(count)));
        ASSERT_FALSE(saved) << count;
        EXPECT_EQ(saved.error().text(), refusal(count));
        auto updated = ward::testing::run(update_schedule(bench.manager, alpha_id, tasks(count)));
        ASSERT_FALSE(updated) << count;
        EXPECT_EQ(updated.error().text(), refusal(count));
    }
    EXPECT_EQ(bench.stored(), before);
    EXPECT_EQ(bench.manager->scheduler().generation(), 0u);

    // Exactly 64 is still accepted, and the new tasks replace the two from the bench, so 64 are
    // stored and not 66.
    EXPECT_TRUE(bench.save(rows(64)).applied);
    EXPECT_EQ(bench.stored().size(), 64u);
}

TEST(ScheduleCommands, run_now_fires_the_task_enabled_or_not)
{
    rt::log::Capture capture;
    CommandsBench bench;
    ASSERT_TRUE(bench.run_now(task_a)) << "the task is disabled";
    EXPECT_EQ(bench.actions->restart_count(), 1u);

    // This task is enabled in the stored profile, so the refusal comes from its unknown action and
    // not from the flag.
    auto newer = bench.run_now(newer_task);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().text(),
        "invalid spec: this scheduled task was created by a newer Hostwarden and this build does not know how to run it; it has been kept, not deleted");

    auto missing = bench.run_now(task_b);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), fmt::format("invalid spec: instance {}: no scheduled task {}", alpha_id, task_b));
    EXPECT_TRUE(bench.log_lines().empty()) << "run now publishes no outcome line";
}

TEST(ScheduleCommands, run_now_of_a_backup_needs_a_destination_only_to_run)
{
    rt::log::Capture capture;
    CommandsBench bench;
    // Saved as disabled, so no runner can fire it and the backups counted below come from
    // `run_now`.
    ASSERT_TRUE(bench.save({ row(task_b, "0 4 * * *", TaskActionDtoKind::Backup, false) }).applied);
    // Without a destination the command still succeeds: the missing backup shows up as a log
    // message and not as an error.
    ASSERT_TRUE(bench.run_now(task_b));
    EXPECT_TRUE(bench.actions->backups.empty());
    EXPECT_TRUE(capture.mentions("scheduled backup fired but no backup destination is configured; skipping"));

    // Nothing is saved or re-armed in between; the next run picks up the new destination by
    // itself.
    set_schedule_context(*bench.manager, bench.data.path / "backups", 3);
    ASSERT_TRUE(bench.run_now(task_b));
    ASSERT_EQ(bench.actions->backups.size(), 1u);
    EXPECT_EQ(bench.actions->backups.at(0).second, FireOrigin::RunNow);
}

// The stored profile is swapped for a pipe, so the save's read of it (part of writing the new one) waits until
// the test feeds it: the save is then held inside its file work for as long as the test wants.
TEST(ScheduleCommands, a_save_in_the_middle_of_its_file_work_holds_neither_the_schedule_view_nor_the_listing)
{
    CommandsBench bench;
    auto profile = bench.data.path / "instances" / (alpha_id.text() + ".json");
    // The profile is copied into memory before it is removed, since this text is what the pipe
    // later hands to the save.
    std::stringstream stored;
    stored << std::ifstream { profile }.rdbuf();
    // `mkfifo` fails if the path exists, so the file has to go first.
    std::filesystem::remove(profile);
    ASSERT_EQ(::mkfifo(profile.c_str(), 0600), 0);

    // Runs on its own thread, because the save blocks on the pipe until this thread feeds it.
    auto saving = std::async(std::launch::async, [&] { return bench.save({ row(task_b, "0 4 * * *", TaskActionDtoKind::Restart) }); });
    // A writer can open the pipe only once the save has opened it to read.
    int feed = -1;
    // Opening a pipe for writing with O_NONBLOCK fails with ENXIO as long as nobody has it open
    // for reading. The loop retries on that error alone, and its success proves that the save has
    // reached the read.
    while ((feed = ::open(profile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        ASSERT_EQ(errno, ENXIO);
        std::this_thread::yield();
    }

    // Asks from a further thread, so that a view stuck behind the save shows as a timeout and does
    // not hang the test.
    auto view = std::async(std::launch::async, [&] { return std::pair { schedule_get(*bench.manager, alpha_id), bench.manager->list_instances() }; });
    bool answered = view.wait_for(ward::testing::eventually_budget) == std::future_status::ready;
    // The pipe is fed and closed before `answered` is checked. Futures from `std::async` wait for
    // their thread when destroyed, so leaving the test earlier would hang on a save still waiting
    // for its input. Closing gives the reader the end of the file.
    auto text = stored.str();
    EXPECT_EQ(::write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(feed);
    ASSERT_TRUE(answered) << "the schedule view waited on the save's disk work";
    auto [rows, listed] = view.get();
    ASSERT_TRUE(rows);
    // The two rows are `task_a` and the newer build's task from the bench; the save's single row
    // must not be seen yet.
    EXPECT_EQ(rows->size(), 2u) << "the view shows the schedule as it was until the save swaps it";
    EXPECT_EQ(listed.size(), 1u);

    // Waiting for the save's result puts the next check after the swap, when the view holds the
    // one saved row.
    EXPECT_TRUE(saving.get().applied);
    EXPECT_EQ(schedule_get(*bench.manager, alpha_id)->size(), 1u);
}

} // namespace
} // namespace ward::instance::commands_tests
