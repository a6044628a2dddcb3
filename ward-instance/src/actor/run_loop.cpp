#include <ward/instance/actor/run_loop.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/crash.h>
#include <ward/instance/actor/install.h>
#include <ward/instance/actor/occupants.h>
#include <ward/instance/actor/reattach.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/start.h>
#include <ward/instance/actor/stop.h>
#include <ward/instance/actor/update.h>
#include <ward/instance/actor/watchdogs.h>

#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view quarantine_refusal = "this saved profile shares its install directory with another profile. Delete one profile and "
                                                "restart Hostwarden before starting or repairing either server.";

asio::awaitable<Next> start_command(Actor& actor)
{
    if (actor.live_process) {
        rt::log::warn(machine_target, "Start ignored: already running", { { "instance", actor.instance } });
        co_return Next::Continue;
    }
    actor.crash_history.clear();
    send_note(actor, note::ManualStart {});
    (void)co_await start_server(actor, false);
    co_return Next::Continue;
}

asio::awaitable<Next> shutdown_command(Actor& actor)
{
    if (actor.live_process)
        (void)co_await graceful_stop(actor, true, true);
    bool const install_free = co_await recheck_occupants(actor);
    if (!install_free)
        rt::log::error(machine_target, "Shutdown cannot end this actor: its previous process tree is still running and could not be killed",
            { { "instance", actor.instance } });
    co_return install_free ? Next::End : Next::Continue;
}

/// After an update that parked nothing: the Updates queued behind it are dropped, and the first other command
/// waiting is parked so it is answered next.
void park_after_update(Actor& actor)
{
    while (auto command = actor.mailbox.try_recv()) {
        actor.cells->received_commands.fetch_add(1);
        if (!command->is<command::Update>()) {
            actor.parked.push_back(std::move(*command));
            return;
        }
        rt::log::warn(machine_target, "Update ignored: it was queued while the update pipeline was already running", { { "instance", actor.instance } });
    }
}

/// What a check's report leads to, as the crash operations answer it.
asio::awaitable<CrashOutcome> act_on_report(Actor& actor, CheckReport const& report)
{
    switch (report.kind) {
    case CheckReport::Kind::None:
        break;
    case CheckReport::Kind::ServerGone:
        co_return co_await handle_crash(actor);
    case CheckReport::Kind::MemoryOverThreshold:
        co_return co_await memory_restart(actor, report);
    case CheckReport::Kind::RestHung:
        co_return co_await hang_decision(actor, report.unanswered);
    }
    co_return CrashOutcome::done();
}

ProbeTimers fresh_timers(Actor const& actor)
{
    auto const now = actor.clock->now();
    return ProbeTimers {
        .next_health = now + actor.policy.health_interval,
        .next_memory = now,
        .next_exit_poll = now + exit_poll_period,
    };
}

/// A tick taken (late or not) schedules the next one a full period after now: missed ticks never come in a burst.
void reschedule(Actor const& actor, rt::Clock::SteadyTime& next, std::chrono::milliseconds period) { next = actor.clock->now() + period; }

/// The server's exit as a first_ready source, armed until it has fired once for this process: an exit it showed
/// that did not end the supervision (unproven, or a root still counted) stays shown, and is then the retry poll's.
struct ExitEvent {
    proc::ExitWatch watch;
    bool armed;

    bool ready() { return armed && watch.ready(); }
    rt::WakeList& wake_list() { return watch.wake_list(); }
};

} // namespace

asio::awaitable<Next> dispatch_command(Actor& actor, ActorCommand command)
{
    if (command.touches_install() && actor.quarantine_reason) {
        rt::log::error(machine_target, "actor command refused: this profile is quarantined",
            { { "instance", actor.instance }, { "command", command.name() }, { "reason", *actor.quarantine_reason } });
        send_refusal(actor, command.name(), quarantine_refusal);
        co_return Next::Continue;
    }
    switch (command.kind()) {
    case CommandKind::Install: {
        auto end = co_await run_install(actor);
        co_return end == InstallEnd::EndActor ? Next::End : Next::Continue;
    }
    case CommandKind::Start:
        co_return co_await start_command(actor);
    case CommandKind::StopGraceful:
        (void)co_await graceful_stop(actor, true, true);
        co_return Next::Continue;
    case CommandKind::StopForce:
        co_await stop_force(actor);
        co_return Next::Continue;
    case CommandKind::Update: {
        auto const& update = *command.get_if<command::Update>();
        bool const end_actor = co_await run_update(actor, update.dispatched_for, update.validate);
        if (end_actor)
            co_return Next::End;
        if (actor.parked.empty())
            park_after_update(actor);
        co_return Next::Continue;
    }
    case CommandKind::SetRssThreshold: {
        auto const& mb = command.get_if<command::SetRssThreshold>()->mb;
        rt::log::info(machine_target, "memory watchdog threshold updated",
            { { "instance", actor.instance }, { "rss_restart_mb", mb ? std::to_string(*mb) : std::string { "none" } } });
        apply_runtime_setting(actor, command);
        co_return Next::Continue;
    }
    case CommandKind::SetAutoRestart:
        rt::log::info(machine_target, "automatic restart-after-crash toggled",
            { { "instance", actor.instance }, { "auto_restart", command.get_if<command::SetAutoRestart>()->enabled } });
        apply_runtime_setting(actor, command);
        co_return Next::Continue;
    case CommandKind::Shutdown:
        co_return co_await shutdown_command(actor);
    }
    co_return Next::Continue;
}

asio::awaitable<Next> supervise_once(Actor& actor)
{
    if (!actor.probe_timers)
        actor.probe_timers = fresh_timers(actor);
    auto& timers = *actor.probe_timers;
    auto& clock = *actor.clock;
    ExitEvent exit_event { actor.live_process->exit_watch(), !timers.exit_event_taken };
    auto exit_tick = rt::Deadline::at_time(clock, timers.next_exit_poll);
    auto memory_tick = rt::Deadline::at_time(clock, timers.next_memory);
    auto health_tick = rt::Deadline::at_time(clock, timers.next_health);
    auto first = co_await rt::first_ready(actor.mailbox, exit_event, exit_tick, memory_tick, health_tick);
    if (!first)
        co_return Next::End;
    auto const exit_period = [&] { return timers.exit_event_taken ? exit_retry_period : exit_poll_period; };

    CheckReport report;
    switch (*first) {
    case 0: {
        auto command = actor.mailbox.try_recv();
        if (!command)
            co_return Next::End; // The mailbox ended; the server keeps running for a later reattach.
        actor.cells->received_commands.fetch_add(1);
        co_return co_await dispatch_command(actor, std::move(*command));
    }
    case 1:
        timers.exit_event_taken = true;
        reschedule(actor, timers.next_exit_poll, exit_period());
        report = co_await exit_check(actor);
        break;
    case 2:
        reschedule(actor, timers.next_exit_poll, exit_period());
        report = co_await exit_check(actor);
        break;
    case 3:
        reschedule(actor, timers.next_memory, actor.policy.sample_interval);
        report = co_await memory_check(actor);
        break;
    default:
        reschedule(actor, timers.next_health, actor.policy.health_interval);
        report = co_await health_check(actor);
        break;
    }
    auto outcome = co_await act_on_report(actor, report);
    switch (outcome.kind) {
    case CrashOutcome::Kind::Done:
        co_return Next::Continue;
    case CrashOutcome::Kind::MailboxClosed:
        co_return Next::End;
    case CrashOutcome::Kind::Interrupted:
        co_return co_await dispatch_command(actor, std::move(*outcome.command));
    }
    co_return Next::Continue;
}

asio::awaitable<std::optional<ActorCommand>> next_command(Actor& actor)
{
    if (!actor.parked.empty()) {
        auto command = std::move(actor.parked.front());
        actor.parked.pop_front();
        co_return command;
    }
    auto command = co_await actor.mailbox.recv();
    if (command)
        actor.cells->received_commands.fetch_add(1);
    co_return command;
}

asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor)
{
    if (actor->live_process && actor->orphan)
        (void)co_await confirm_reattach(*actor);
    for (;;) {
        Next next = Next::Continue;
        if (actor->parked.empty() && actor->live_process) {
            next = co_await supervise_once(*actor);
        } else {
            if (actor->parked.empty()) // Idle: nothing runs and nothing waits.
                release_install_permit_if_idle(*actor);
            auto command = co_await next_command(*actor);
            if (!command)
                break;
            next = co_await dispatch_command(*actor, std::move(*command));
        }
        if (next == Next::End)
            break;
    }
    rt::log::debug(machine_target, "instance actor task exiting", { { "instance", actor->instance } });
}

} // namespace ward::instance
