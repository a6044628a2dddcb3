#include <ward/instance/schedule/runner.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/schedule/cron.h>
#include <ward/instance/schedule/wall_clock_sleep.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>

namespace ward::instance {

namespace asio = boost::asio;
namespace chr = std::chrono;
using namespace boost::asio::experimental::awaitable_operators;

namespace {


core::CoreError missing_action(std::string_view what)
{
    return core::CoreError::proc(fmt::format("the scheduler has no {} operation wired in; nothing was done", what));
}

asio::awaitable<bool> cancelled_here()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

/// Fires, publishes the outcome line and wakes the runner. A task of its own: the runner's abort does not reach it.
asio::awaitable<void> run_fired_task(std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, core::ScheduledTask task,
    std::shared_ptr<rt::Wakeup> done)
{
    // NB: a cancelled task ends through its own checks, never by an exception out of an await.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto const label = task_action_label(task.action.kind);
    auto outcome = co_await fire_scheduled_task(manager, spec, task.action, FireOrigin::Scheduled);
    if (!outcome) {
        auto const error = outcome.error().text();
        rt::log::warn(schedule_log_target, "scheduled task fire failed", { { "instance", spec.id }, { "task", task.id }, { "error", error } });
        manager->publish_log_event(spec.id, fmt::format("scheduled {} failed for {}: {}", label, spec.slug, error), event::LogNotice::ScheduledTaskFailed);
    } else if (*outcome == FireOutcome::Skipped) {
        manager->publish_log_event(
            spec.id, fmt::format("scheduled backup skipped for {}: no backup destination is configured", spec.slug), event::LogNotice::ScheduledTaskFailed);
    } else {
        manager->publish_log_event(spec.id, fmt::format("scheduled {} fired for {}", label, spec.slug));
    }
    done->wake();
}

void log_runner_exit(RunnerInput const& input, std::string const& error)
{
    rt::log::error(schedule_log_target, "scheduled task runner exiting: invalid cron",
        { { "instance", input.spec.id }, { "task", input.task.id }, { "error", error } });
}

/// A stored task this build will not run (a cron expression an older build accepted): logged, and told to the
/// operator once, as a notice for the instance. Told means published to at least one listener.
void refuse_stored_cron(RunnerInput const& input, core::CoreError const& error)
{
    log_runner_exit(input, error.text());
    auto manager = input.manager.lock();
    if (!manager)
        return;
    RunnerKey const key { input.spec.id, input.task.id };
    auto& scheduler = manager->scheduler();
    if (scheduler.refused_cron_told(key, input.task.cron))
        return;
    auto text = fmt::format("The scheduled {} task of {} never runs: {}. Delete it in the Schedule tab and add it again with an expression this "
                            "build accepts.",
        task_action_label(input.task.action.kind), input.spec.slug, error.message());
    auto const listeners
        = manager->events()->send(make_event(input.spec.id, event::Log { .message = std::move(text), .notice = event::LogNotice::ScheduledTaskFailed }));
    if (listeners > 0)
        scheduler.record_refused_cron_told(key, input.task.cron);
}

} // namespace

std::string_view task_action_label(core::TaskActionKind kind)
{
    switch (kind) {
    case core::TaskActionKind::Restart: return "restart";
    case core::TaskActionKind::Backup: return "backup";
    case core::TaskActionKind::Update: return "update";
    case core::TaskActionKind::Announce: return "announce";
    case core::TaskActionKind::Unknown: break;
    }
    return "unsupported action";
}

asio::awaitable<core::CoreErrorOr<FireOutcome>> fire_scheduled_task(
    std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, core::TaskAction action, FireOrigin origin)
{
    auto const actions = manager->scheduler().actions();
    switch (action.kind) {
    case core::TaskActionKind::Restart: {
        if (!actions.restart)
            co_return core::fail(missing_action("restart"));
        // Restarted or left alone (not running, or overtaken by another command): both are success.
        auto restarted = co_await actions.restart(manager, spec.id);
        if (!restarted)
            co_return core::fail(std::move(restarted).error());
        co_return FireOutcome::Fired;
    }
    case core::TaskActionKind::Backup: {
        auto const context = manager->schedule_context()->read();
        if (!context.backup_root) {
            rt::log::warn(schedule_log_target, "scheduled backup fired but no backup destination is configured; skipping", { { "instance", spec.id } });
            co_return FireOutcome::Skipped;
        }
        if (!actions.backup)
            co_return core::fail(missing_action("backup"));
        auto backed_up = co_await actions.backup(manager, spec.id, origin);
        if (!backed_up)
            co_return core::fail(std::move(backed_up).error());
        co_return FireOutcome::Fired;
    }
    case core::TaskActionKind::Update: {
        // Only queued: the update reports through the instance's state. The operator's busy-state refusals do not
        // apply; the actor deals with an Update that arrives while it is busy.
        ActorCommand update = command::Update {};
        auto queued = co_await command_instance(manager, spec.id, std::move(update));
        if (!queued)
            co_return core::fail(std::move(queued).error());
        co_return FireOutcome::Fired;
    }
    case core::TaskActionKind::Announce: {
        auto state = manager->instance_state(spec.id);
        if (!state)
            co_return core::fail(unknown_instance(spec.id));
        if (!state->is<state::Running>())
            co_return FireOutcome::Fired; // Nobody to tell.
        auto const& factory = manager->services().control_plane_factory;
        auto control = factory ? (*factory)(spec) : nullptr;
        if (!control)
            co_return core::fail(missing_action("control plane"));
        auto said = co_await control->announce(action.message);
        if (!said)
            co_return core::fail(std::move(said).error());
        co_return FireOutcome::Fired;
    }
    case core::TaskActionKind::Unknown: break;
    }
    co_return core::fail(core::CoreError::invalid_spec(
        "this scheduled task was created by a newer Hostwarden and this build does not know how to run it; it has been kept, not deleted"));
}

asio::awaitable<bool> wall_clock_sleep(rt::Clock& clock, chr::nanoseconds delay, std::shared_ptr<RunnerControl> control)
{
    WallClockSleep const sleep { clock, delay };
    for (;;) {
        if (control->aborted() || co_await cancelled_here())
            co_return false;
        auto const slice = sleep.next_slice();
        if (!slice)
            co_return true;
        auto const until = clock.now() + *slice;
        (void)co_await (clock.wait_until(until) || control->wait_for_abort());
    }
}

asio::awaitable<void> run_scheduled_task(RunnerInput input)
{
    struct MarkEnded {
        RunnerControl& control;
        ~MarkEnded() { control.mark_ended(); }
    } mark_ended { *input.control };
    // NB: a cancelled runner ends through its own checks, never by an exception out of an await.
    co_await asio::this_coro::throw_if_cancelled(false);

    if (input.task.action.kind == core::TaskActionKind::Unknown) {
        rt::log::warn(schedule_log_target,
            "skipping a scheduled task created by a newer Hostwarden: this build does not know its action, so it is kept but never fired",
            { { "instance", input.spec.id }, { "task", input.task.id } });
        co_return;
    }
    auto& clock = *input.clock;
    auto const executor = co_await asio::this_coro::executor;
    // The second of the last fire: a wall clock set back during the sleep or the action must not match it again.
    std::optional<CronSchedule::Seconds> last_fired;
    for (;;) {
        auto const now = clock.system_now();
        auto schedule = CronSchedule::parse(input.task.cron);
        if (!schedule) {
            refuse_stored_cron(input, core::CoreError::invalid_spec(fmt::format("invalid cron expression {}: {}", input.task.cron, schedule.error())));
            co_return;
        }
        auto const search_after = last_fired && *last_fired >= now ? chr::system_clock::time_point { *last_fired } : now;
        auto next = next_fire_after(*schedule, search_after);
        if (!next) {
            refuse_stored_cron(input, core::CoreError::invalid_spec(fmt::format("invalid cron expression {}: {}", input.task.cron, next.error())));
            co_return;
        }
        auto const delay = chr::nanoseconds { *next - now };
        if (delay <= chr::nanoseconds::zero()) {
            log_runner_exit(input,
                core::CoreError::invalid_spec(fmt::format("invalid cron expression {}: computed a non-positive delay: Source duration value is out of range for the target type", input.task.cron))
                    .text());
            co_return;
        }
        if (!co_await wall_clock_sleep(clock, delay, input.control))
            co_return;
        if (input.control->aborted())
            co_return;
        auto manager = input.manager.lock();
        if (!manager)
            co_return;
        last_fired = *next;
        // The action runs in the manager's scope; this runner only waits for it to end (or for its own abort), so
        // the next match is computed from the time the action finished.
        auto done = std::make_shared<rt::Wakeup>(executor);
        auto fired = run_fired_task(manager, input.spec, input.task, done);
        manager->tasks().spawn(std::move(fired), "scheduled task " + input.task.id.text());
        manager.reset();
        (void)co_await (done->wait() || input.control->wait_for_abort());
        if (input.control->aborted() || co_await cancelled_here())
            co_return;
    }
}

} // namespace ward::instance
