/*
 * Serves the schedule commands: it lists an instance's tasks, saves an edited list and fires one
 * task on demand, with JSON conversion for the rows and the save result. A save first turns the
 * rows into tasks and collects complaints per row; only a list without complaints goes on to
 * update_schedule, which checks it again as a whole, writes the profile, swaps the definition in
 * memory and then rearms the runners. Stored tasks whose action this build does not know travel as
 * Unsupported rows and are restored from the stored schedule by id.
 */
#include <ward/instance/schedule/commands.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>
#include <ward/core/model/validation.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/schedule/arming.h>
#include <ward/instance/schedule/cron.h>
#include <ward/instance/schedule/runner.h>
#include <ward/rt/blocking.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

// Indexed by the numeric value of TaskActionDtoKind, both when writing a row and when reading one,
// so the order here has to follow that enum.
constexpr std::array<std::string_view, 5> action_names { "Restart", "Backup", "Update", "Announce", "Unsupported" };

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

/// Only actions this build knows are validated and run; Unknown is kept as it is.
bool schedulable_here(core::TaskAction const& action) { return action.kind != core::TaskActionKind::Unknown; }

// An Unsupported row carries no action to restore, so it becomes Unknown; schedule_save does not
// get here with one, because it takes the stored action instead.
core::TaskAction from_dto(TaskActionDto const& dto)
{
    switch (dto.kind) {
    case TaskActionDtoKind::Restart: return core::TaskAction::restart();
    case TaskActionDtoKind::Backup: return core::TaskAction::backup();
    case TaskActionDtoKind::Update: return core::TaskAction::update();
    case TaskActionDtoKind::Announce: return core::TaskAction::announce(dto.message);
    case TaskActionDtoKind::Unsupported: break;
    }
    return core::TaskAction::unknown();
}

core::CoreError json_error(std::string message) { return core::CoreError::json(std::move(message)); }

// What the blocking step hands back to the coroutine: the definition it installed and the
// generation drawn for it, which rearm_scheduler needs together.
struct Installed {
    std::uint64_t generation { 0 };
    core::InstanceSpec spec;
};

} // namespace

nlohmann::ordered_json scheduled_task_dto_to_json(ScheduledTaskDto const& dto)
{
    nlohmann::ordered_json object;
    object["id"] = dto.id;
    object["cron"] = dto.cron;
    object["action"] = action_names[static_cast<std::size_t>(dto.action.kind)];
    if (dto.action.kind == TaskActionDtoKind::Announce)
        object["message"] = dto.action.message;
    object["enabled"] = dto.enabled;
    // The key is present in either case, with null for a task that is not refused.
    object["refused"] = dto.refused ? nlohmann::ordered_json(*dto.refused) : nlohmann::ordered_json(nullptr);
    return object;
}

// Stops at the first missing or mistyped field, as TRY returns its error to the caller. A
// "refused" key in the input is not read, since schedule_get works that out anew.
core::CoreErrorOr<ScheduledTaskDto> scheduled_task_dto_from_json(nlohmann::json const& value)
{
    if (!value.is_object())
        return core::fail(json_error("A scheduled task row must be an object."));
    auto text = [&](char const* key) -> core::CoreErrorOr<std::string> {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return core::fail(json_error(fmt::format("A scheduled task row needs \"{}\" as a string.", key)));
        return found->get<std::string>();
    };
    ScheduledTaskDto dto;
    dto.id = TRY(text("id"));
    dto.cron = TRY(text("cron"));
    auto enabled = value.find("enabled");
    if (enabled == value.end() || !enabled->is_boolean())
        return core::fail(json_error("A scheduled task row needs \"enabled\" as true or false."));
    dto.enabled = enabled->get<bool>();

    // The action may be a name or its index, so "Backup" and 1 both give index 1. Names match
    // exactly, case included; a fraction, a negative number or 5 leaves index empty and is refused
    // below.
    auto action = value.find("action");
    std::optional<std::size_t> index;
    if (action != value.end() && action->is_string()) {
        auto name = action->get<std::string>();
        for (std::size_t i = 0; i < action_names.size(); ++i) {
            if (name == action_names[i])
                index = i;
        }
    } else if (action != value.end() && action->is_number_integer() && action->get<std::int64_t>() >= 0
        && action->get<std::int64_t>() < static_cast<std::int64_t>(action_names.size())) {
        index = static_cast<std::size_t>(action->get<std::int64_t>());
    }
    if (!index)
        return core::fail(json_error("A scheduled task row's \"action\" must be Restart, Backup, Update, Announce or Unsupported (or 0 to 4)."));
    dto.action.kind = static_cast<TaskActionDtoKind>(*index);
    if (dto.action.kind == TaskActionDtoKind::Announce)
        dto.action.message = TRY(text("message"));
    return dto;
}

nlohmann::ordered_json schedule_save_result_to_json(ScheduleSaveResult const& result)
{
    auto violations = nlohmann::ordered_json::array();
    for (auto const& violation : result.violations) {
        nlohmann::ordered_json row;
        row["task_id"] = violation.task_id;
        row["message"] = violation.message;
        violations.push_back(std::move(row));
    }
    nlohmann::ordered_json object;
    object["violations"] = std::move(violations);
    object["applied"] = result.applied;
    return object;
}

// An Unknown action goes out as Unsupported without its content, so the row's id is the only way
// back to the stored task when the list is saved.
ScheduledTaskDto to_dto(core::ScheduledTask const& task)
{
    TaskActionDto action;
    switch (task.action.kind) {
    case core::TaskActionKind::Restart: action.kind = TaskActionDtoKind::Restart; break;
    case core::TaskActionKind::Backup: action.kind = TaskActionDtoKind::Backup; break;
    case core::TaskActionKind::Update: action.kind = TaskActionDtoKind::Update; break;
    case core::TaskActionKind::Announce: action = { TaskActionDtoKind::Announce, task.action.message }; break;
    case core::TaskActionKind::Unknown: action.kind = TaskActionDtoKind::Unsupported; break;
    }
    return ScheduledTaskDto { .id = task.id.text(), .cron = task.cron, .action = std::move(action), .enabled = task.enabled };
}

std::string refused_task_text(std::string_view why)
{
    return fmt::format("This task never runs: {}. Delete it and add it again with an expression this build accepts.", why);
}

core::CoreErrorOr<std::vector<ScheduledTaskDto>> schedule_get(InstanceManager& manager, core::InstanceId id)
{
    auto spec = manager.find_instance_spec(id);
    if (!spec)
        return core::fail(core::CoreError::invalid_spec("unknown instance"));
    std::vector<ScheduledTaskDto> rows;
    rows.reserve(spec->schedule.size());
    // Read once, so the rows are all judged against the same moment.
    auto const now = manager.services().clock->system_now();
    for (auto const& task : spec->schedule) {
        auto row = to_dto(task);
        // A cron expression an older build accepted and this one refuses: its runner ends at once, and the row says so.
        if (task.action.kind != core::TaskActionKind::Unknown) {
            if (auto valid = validate_cron(task.cron, now); !valid)
                row.refused = refused_task_text(valid.error().message());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

core::CoreErrorOr<void> check_task_count(std::size_t count)
{
    if (count <= max_scheduled_tasks)
        return {};
    return core::fail(core::CoreError::invalid_spec(fmt::format(
        "a schedule holds at most {} tasks and this one has {}; remove some tasks and save again", max_scheduled_tasks, count)));
}

} // namespace

// Row problems come back as violations in a successful result, without applied being set; an error
// result is kept for failures of the whole request, such as too many tasks or an unknown instance.
// The row loop goes on after a bad row, so one save reports them together.
asio::awaitable<core::CoreErrorOr<ScheduleSaveResult>> schedule_save(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::vector<ScheduledTaskDto> entries)
{
    if (auto counted = check_task_count(entries.size()); !counted)
        co_return core::fail(std::move(counted).error());
    auto stored = manager->find_instance_spec(id);
    if (!stored)
        co_return core::fail(unknown_instance(id));
    auto const now = manager->services().clock->system_now();

    ScheduleSaveResult result;
    std::vector<core::ScheduledTask> tasks;
    tasks.reserve(entries.size());
    for (auto const& entry : entries) {
        core::ScheduledTask task;
        bool const blank = is_blank(entry.id);
        if (blank) {
            task.id = core::Uuid::mint_v7();
        } else if (auto parsed = core::Uuid::read(entry.id)) {
            task.id = *parsed;
        } else {
            result.violations.push_back({ entry.id, fmt::format("invalid task id {}: {}", entry.id, parsed.error()) });
            continue;
        }
        task.cron = entry.cron;
        task.enabled = entry.enabled;
        if (entry.action.kind == TaskActionDtoKind::Unsupported) {
            // The row cannot carry what the newer build stored: take the stored action back by the row's id.
            auto const& schedule = stored->schedule;
            auto same = std::find_if(schedule.begin(), schedule.end(), [&](core::ScheduledTask const& s) { return !blank && s.id == task.id; });
            // A match whose stored action is known here is refused too, since an Unsupported row
            // can only stand for an Unknown one.
            if (same == schedule.end() || schedulable_here(same->action)) {
                result.violations.push_back({ entry.id,
                    "this row stands for a task of a newer Hostwarden that is not in the stored schedule, so this build cannot save it; "
                    "remove the row or save the schedule from that newer build" });
                continue;
            }
            task.action = same->action;
        } else {
            task.action = from_dto(entry.action);
        }
        // An Unknown task's expression is not checked, so it cannot hold up a save of the other
        // rows.
        if (schedulable_here(task.action)) {
            if (auto valid = validate_cron(task.cron, now); !valid) {
                result.violations.push_back({ task.id.text(), valid.error().text() });
                continue;
            }
        }
        tasks.push_back(std::move(task));
    }
    if (!result.violations.empty())
        co_return result;
    auto updated = co_await update_schedule(manager, id, std::move(tasks));
    if (!updated)
        co_return core::fail(std::move(updated).error());
    result.applied = true;
    co_return result;
}

// Repeats the count and expression checks of schedule_save, so it does not depend on its caller
// for them. Duplicate ids are found only here: two rows with the same id pass the row loop of
// schedule_save and come back as an error, not as violations.
asio::awaitable<core::CoreErrorOr<void>> update_schedule(std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::vector<core::ScheduledTask> tasks)
{
    if (auto counted = check_task_count(tasks.size()); !counted)
        co_return core::fail(std::move(counted).error());
    if (auto repeated = core::find_duplicate_task_id(tasks))
        co_return core::fail(core::CoreError::invalid_spec(fmt::format("instance {} has more than one scheduled task with id {}", id, *repeated)));
    auto const now = manager->services().clock->system_now();
    for (auto const& task : tasks) {
        if (!schedulable_here(task.action))
            continue;
        if (auto valid = validate_cron(task.cron, now); !valid)
            co_return core::fail(core::CoreError::invalid_spec(fmt::format("task {}: {}", task.id, valid.error().text())));
    }
    // The profile is written under the change lock, with the entries lock taken only to look up and to swap, so
    // the schedule view and the listing never wait on the disk. The generation is taken at the swap, so
    // generations follow the order definitions were installed in.
    auto install = [manager, id, tasks = std::move(tasks)]() mutable -> core::CoreErrorOr<Installed> {
        // Held until the step returns, so another change made under this lock cannot slip in
        // between reading the definition and swapping it.
        auto changing = manager->lock_changes();
        auto spec = manager->find_instance_spec(id);
        if (!spec)
            return core::fail(unknown_instance(id));
        spec->schedule = std::move(tasks);
        // Disk before memory: a failed write returns here with the entry still holding the old
        // schedule.
        if (auto saved = core::save_profile(manager->data_root(), *spec); !saved)
            return core::fail(std::move(saved).error());
        auto held = manager->lock_entries();
        // The entry is looked up afresh, because the entries lock was not held during the write.
        auto found = held.entries().find(id);
        if (found == held.entries().end())
            return core::fail(unknown_instance(id));
        found->second.spec = *spec;
        // Braced values are evaluated left to right, so the generation is drawn while the entries
        // lock is still held, and only then is the definition moved out.
        return Installed { manager->scheduler().next_generation(), std::move(*spec) };
    };
    auto installed = co_await rt::on_blocking_pool(std::move(install));
    if (!installed)
        co_return core::fail(std::move(installed).error());
    // Runs after both locks are released, so two saves can get here out of order. If the save with
    // generation 8 rearms first, the one with 7 is skipped and the runners stay on the newer
    // definition.
    rearm_scheduler(*manager, id, installed->generation, std::move(installed->spec));
    co_return core::CoreErrorOr<void> {};
}

// The enabled flag is not consulted here, so a disabled task is passed on like any other.
asio::awaitable<core::CoreErrorOr<void>> schedule_run_now(std::shared_ptr<InstanceManager> manager, core::InstanceId id, core::Uuid task_id)
{
    auto entry = manager->instance_entry(id);
    if (!entry)
        co_return core::fail(std::move(entry).error());
    auto const& schedule = entry->spec.schedule;
    auto task = std::find_if(schedule.begin(), schedule.end(), [&](core::ScheduledTask const& t) { return t.id == task_id; });
    if (task == schedule.end())
        co_return core::fail(core::CoreError::invalid_spec(fmt::format("instance {}: no scheduled task {}", id, task_id)));
    // Copied out before the spec is moved: task points into that spec's schedule and must not be
    // used afterwards.
    auto action = task->action;
    auto fired = co_await fire_scheduled_task(manager, std::move(entry->spec), std::move(action), FireOrigin::RunNow);
    if (!fired)
        co_return core::fail(std::move(fired).error());
    co_return core::CoreErrorOr<void> {};
}

} // namespace ward::instance
