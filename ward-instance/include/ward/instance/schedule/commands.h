#pragma once

// The schedule commands' library bodies: read an instance's scheduled tasks in the front-end's form, replace the
// whole schedule after checking every row (one bad row blocks the save; rows are never dropped), and fire one task
// at once whether it is enabled or not. The dispatcher parses the arguments and wraps failures in the command
// failure text.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

class InstanceManager;

/// The action of a row as the front-end sends and shows it. Unsupported is a task written by a newer build: shown
/// as a row and sent back as it came.
enum class TaskActionDtoKind : std::uint8_t { Restart, Backup, Update, Announce, Unsupported };

struct TaskActionDto {
    TaskActionDtoKind kind { TaskActionDtoKind::Restart };
    std::string message {}; // Announce only.
    bool operator==(TaskActionDto const&) const = default;
};

/// One row: `id` is hyphenated lowercase text, empty for a row the front-end has just added.
struct ScheduledTaskDto {
    std::string id {};
    std::string cron {};
    TaskActionDto action {};
    bool enabled { false };
    /// Why this build never runs the stored task (a cron expression an older build accepted); none when it runs.
    /// Shown, never read back.
    std::optional<std::string> refused {};
    bool operator==(ScheduledTaskDto const&) const = default;
};

struct ScheduleViolation {
    std::string task_id {};
    std::string message {};
    bool operator==(ScheduleViolation const&) const = default;
};

struct ScheduleSaveResult {
    std::vector<ScheduleViolation> violations {};
    bool applied { false };
};

/// {"id", "cron", "action", ["message",] "enabled", "refused"}.
nlohmann::ordered_json scheduled_task_dto_to_json(ScheduledTaskDto const& dto);
/// Reads the action by its name or by its index 0-4 (Restart, Backup, Update, Announce, Unsupported).
core::CoreErrorOr<ScheduledTaskDto> scheduled_task_dto_from_json(nlohmann::json const& value);
/// {"violations": [{"task_id", "message"}...], "applied"}.
nlohmann::ordered_json schedule_save_result_to_json(ScheduleSaveResult const& result);

/// The `refused` text of a stored task whose cron expression this build refuses for `why`.
std::string refused_task_text(std::string_view why);

/// The stored task in the front-end's form (Unknown shown as Unsupported).
ScheduledTaskDto to_dto(core::ScheduledTask const& task);

/// The instance's schedule in stored order, a task whose cron expression this build refuses with its `refused`
/// text; InvalidSpec "unknown instance" when it is not registered.
core::CoreErrorOr<std::vector<ScheduledTaskDto>> schedule_get(InstanceManager& manager, core::InstanceId id);

/// The most tasks one instance's schedule holds: far more than maintenance needs, few enough that a schedule
/// never costs the scheduler or the profile file much.
inline constexpr std::size_t max_scheduled_tasks = 64;

/// Checks every row (ids, cron expressions) and, with no violation, replaces the schedule through
/// `update_schedule`. Violations answer applied false and store nothing; more than `max_scheduled_tasks` rows
/// fail with InvalidSpec before any row is read.
boost::asio::awaitable<core::CoreErrorOr<ScheduleSaveResult>> schedule_save(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::vector<ScheduledTaskDto> entries);

/// Fires the task once, enabled or not; publishes no outcome line.
boost::asio::awaitable<core::CoreErrorOr<void>> schedule_run_now(std::shared_ptr<InstanceManager> manager, core::InstanceId id, core::Uuid task_id);

/// Stores the new schedule in the profile and the registry under the entries lock, then re-arms the instance
/// with the generation taken under that lock. More than `max_scheduled_tasks` tasks fail with InvalidSpec.
boost::asio::awaitable<core::CoreErrorOr<void>> update_schedule(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::vector<core::ScheduledTask> tasks);

} // namespace ward::instance
