#pragma once

// The scheduler runner: the long-lived task behind one enabled scheduled task. It works out the next UTC second
// its cron expression matches, sleeps until then, fires the task's action, and publishes the outcome as a log line
// for the instance. A fired action runs as a task of its own in the manager's scope: aborting the runner (a
// re-arm, a delete) ends only its sleep, never an action that has begun (a restart between its stop and its start
// completes, and its outcome line is still published).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/schedule/scheduler.h>
#include <ward/rt/clock.h>

namespace ward::instance {

class InstanceManager;

/// The log target of the runner and of fired actions.
inline constexpr std::string_view schedule_log_target = "ward_core::manager::schedule";

/// "restart", "backup", "update", "announce" or "unsupported action".
std::string_view task_action_label(core::TaskActionKind kind);

/// Fires the action once on the instance and answers its outcome. `Restart` counts "not running" as success,
/// `Backup` without a destination is skipped (see `FireOutcome`), `Update` is queued through the manager's routing,
/// `Announce` broadcasts only to a running server, `Unknown` fails.
enum class FireOutcome : std::uint8_t { Fired, Skipped };
boost::asio::awaitable<core::CoreErrorOr<FireOutcome>> fire_scheduled_task(
    std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, core::TaskAction action, FireOrigin origin);

/// Sleeps until `delay` has passed on the steady clock or on the wall clock, whichever says so first, in slices of
/// at most a minute, so a wall-clock jump or a suspended machine is noticed within 60 s. Returns early (false) when
/// the control is aborted.
boost::asio::awaitable<bool> wall_clock_sleep(rt::Clock& clock, std::chrono::nanoseconds delay, std::shared_ptr<RunnerControl> control);

/// What one runner is started with.
struct RunnerInput {
    /// Weak: a runner never keeps the manager alive; it takes the manager only to fire.
    std::weak_ptr<InstanceManager> manager;
    core::InstanceSpec spec;
    core::ScheduledTask task;
    std::shared_ptr<RunnerControl> control;
    rt::Clock* clock { &rt::real_clock() };
};

/// The runner's body. Ends by itself only for an Unknown action or an unusable cron expression, else on abort.
boost::asio::awaitable<void> run_scheduled_task(RunnerInput input);

} // namespace ward::instance
