#include <ward/instance/manager/stop_instance.h>

#include <ward/core/error/core_error.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

bool is_forced_phase(InstanceState const& state)
{
    auto const* stopping = state.get_if<state::Stopping>();
    return stopping && stopping->phase == StopPhase::Force;
}

/// Watches the published states until `done` accepts one, the channel closes (which counts as done) or the
/// deadline passes; true unless the deadline (or a cancellation) came first. `done` sees every value this
/// receiver takes, in order; a value replaced before it was taken is never seen (the channel keeps the newest).
template<typename Done>
asio::awaitable<bool> watch_until(rt::LatestReceiver<InstanceState>& states, rt::Deadline deadline, Done done)
{
    for (;;) {
        // Alive is read before the value, so a last value published just before the actor ended is still seen.
        bool const alive = states.sender_alive();
        auto const state = states.take();
        if (done(state) || !alive)
            co_return true;
        auto first = co_await rt::first_ready(states, deadline);
        if (!first || *first == 1)
            co_return false;
    }
}

/// Waits for the actor's mailbox to close, its task's end; false when `limit` passed first.
asio::awaitable<bool> wait_for_actor_exit(ActorHandle const& handle, rt::Clock& clock, std::chrono::seconds limit)
{
    auto closing = handle.mailbox.closing();
    auto deadline = rt::Deadline::in(clock, limit);
    auto first = co_await rt::first_ready(closing, deadline);
    co_return first && *first == 0;
}

std::string actor_gone_text(core::InstanceId id)
{
    return core::CoreError::proc(fmt::format("instance {}: its actor task is no longer running", id.text())).text();
}

/// What an outcome becomes when the actor's task outlived Shutdown.
StopOutcome without_actor_exit(StopOutcome outcome)
{
    switch (outcome.kind) {
    case StopOutcome::Kind::AlreadyStopped:
    case StopOutcome::Kind::Stopped: return StopOutcome::failed("the instance stopped but its actor task did not exit");
    case StopOutcome::Kind::Forced:
        return StopOutcome::failed("its process tree was killed but its actor task did not exit, so this instance was never confirmed down");
    case StopOutcome::Kind::Failed: break;
    }
    return StopOutcome::failed(std::move(outcome.text) + "; and its actor task did not exit either");
}

/// After the budget ran out: StopForce, up to 30 s for the actor to act on it, up to 30 s more to settle.
asio::awaitable<StopOutcome> force_down(ActorHandle& handle, rt::LatestReceiver<InstanceState>& states, rt::Clock& clock)
{
    ActorCommand force = command::StopForce {};
    (void)co_await mailbox_send(handle, std::move(force)); // A vanished actor shows as a closed state channel below.

    auto acted_on = [](InstanceState const& state) { return is_forced_phase(state) || !is_busy_state(state); };
    bool const acted = co_await watch_until(states, rt::Deadline::in(clock, force_act_limit), acted_on);

    auto settled = [](InstanceState const& state) { return !is_busy_state(state); };
    bool const down = co_await watch_until(states, rt::Deadline::in(clock, force_settle_limit), settled);
    if (down)
        co_return StopOutcome::forced();
    if (acted)
        co_return StopOutcome::failed("the server did not go down even after a forced kill");
    co_return StopOutcome::failed("the server never acted on the forced kill, so nothing was ever forced; it may still be running");
}

} // namespace

std::string StopOutcome::display() const
{
    switch (kind) {
    case Kind::AlreadyStopped: return "AlreadyStopped";
    case Kind::Stopped: return "Stopped";
    case Kind::Forced: return "Forced";
    case Kind::Failed: break;
    }
    return "Failed: " + text;
}

bool is_busy_state(InstanceState const& state)
{
    switch (state.kind()) {
    case StateKind::Starting:
    case StateKind::Running:
    case StateKind::Stopping:
    case StateKind::Updating: return true;
    case StateKind::NotInstalled:
    case StateKind::Installing:
    case StateKind::Stopped:
    case StateKind::Crashed:
    case StateKind::CrashLoop:
    case StateKind::Broken: return false;
    }
    return false;
}

asio::awaitable<bool> mailbox_send(ActorHandle handle, ActorCommand command)
{
    co_return co_await handle.send(std::move(command));
}

asio::awaitable<void> wait_until_settled(rt::LatestReceiver<InstanceState> states)
{
    auto settled = [](InstanceState const& state) { return !is_busy_state(state); };
    (void)co_await watch_until(states, rt::Deadline::never(), settled);
}

asio::awaitable<ShutdownRow> stop_instance(std::string slug, std::chrono::milliseconds budget, ActorHandle handle, core::InstanceId id, rt::Clock& clock)
{
    auto const instance = id.text();
    auto states = handle.state;
    auto outcome = StopOutcome::already_stopped();

    if (is_busy_state(states.current())) {
        ActorCommand graceful = command::StopGraceful {};
        bool const queued = co_await mailbox_send(handle, std::move(graceful));
        if (!queued)
            co_return ShutdownRow { std::move(slug), StopOutcome::failed(actor_gone_text(id)), id };

        // The deadline starts once the command is queued; a Force phase the actor enters itself marks the stop forced.
        bool forced_by_actor = false;
        auto settled_or_marked = [&forced_by_actor](InstanceState const& state) {
            forced_by_actor = forced_by_actor || is_forced_phase(state);
            return !is_busy_state(state);
        };
        bool const settled = co_await watch_until(states, rt::Deadline::in(clock, budget), settled_or_marked);
        if (settled) {
            outcome = forced_by_actor ? StopOutcome::forced() : StopOutcome::stopped();
        } else {
            rt::log::warn(registry_target, "graceful stop ran out of budget; forcing the process tree down",
                { { "instance", instance }, { "slug", slug },
                    { "budget_secs", std::chrono::duration_cast<std::chrono::seconds>(budget).count() } });
            outcome = co_await force_down(handle, states, clock);
        }
    }

    ActorCommand shutdown = command::Shutdown {};
    (void)co_await mailbox_send(handle, std::move(shutdown)); // An actor already gone shows as a closed mailbox.
    bool const exited = co_await wait_for_actor_exit(handle, clock, actor_exit_limit);
    if (!exited) {
        rt::log::warn(registry_target, "actor task did not exit in time", { { "instance", instance }, { "slug", slug } });
        outcome = without_actor_exit(std::move(outcome));
    }
    co_return ShutdownRow { std::move(slug), std::move(outcome), id };
}

} // namespace ward::instance
