/*
 * Supplies the restart and backup operations that fire_scheduled_task calls through the
 * scheduler's actions, adapting the instance-level coroutines to the signatures it expects.
 */
#include <ward/instance/schedule/standard_actions.h>

#include <ward/instance/manager/hot_backup.h>
#include <ward/instance/manager/restart.h>

namespace ward::instance {

namespace {

boost::asio::awaitable<core::CoreErrorOr<bool>> scheduled_restart(std::shared_ptr<InstanceManager> manager, core::InstanceId id)
{
    auto cycled = co_await restart_instance(std::move(manager), id);
    // The bool passes through untouched; fire_scheduled_task looks only for an error, so false
    // still counts as fired.
    co_return cycled;
}

boost::asio::awaitable<core::CoreErrorOr<void>> scheduled_backup(std::shared_ptr<InstanceManager> manager, core::InstanceId id, FireOrigin origin)
{
    // Any origin but RunNow, such as the runner's FireOrigin::Scheduled, is recorded as
    // ScheduledTask.
    auto const trigger = origin == FireOrigin::RunNow ? BackupTrigger::RunNow : BackupTrigger::ScheduledTask;
    auto archived = co_await run_backup_task(std::move(manager), id, trigger);
    // Only the error is forwarded; a successful result's value is dropped.
    if (!archived)
        co_return core::fail(std::move(archived).error());
    co_return core::CoreErrorOr<void> {};
}

} // namespace

ScheduleActions standard_schedule_actions()
{
    // The lambdas capture nothing and receive the manager on each call, so the returned actions do
    // not keep it alive.
    return ScheduleActions {
        .restart = [](std::shared_ptr<InstanceManager> manager, core::InstanceId id) { return scheduled_restart(std::move(manager), id); },
        .backup = [](std::shared_ptr<InstanceManager> manager, core::InstanceId id, FireOrigin origin) {
            return scheduled_backup(std::move(manager), id, origin);
        },
    };
}

} // namespace ward::instance
