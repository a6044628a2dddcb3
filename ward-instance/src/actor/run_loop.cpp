#include <ward/instance/actor/occupants.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/run_loop.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/start.h>
#include <ward/instance/actor/stop.h>

#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view quarantine_refusal = "this saved profile shares its install directory with another profile. Delete one profile and "
                                                "restart Hostwarden before starting or repairing either server.";
constexpr std::string_view not_built_refusal = "this build of Hostwarden cannot carry out this command yet; nothing was changed.";

/// Whether the actor goes on after the command.
enum class Next { Continue, End };

asio::awaitable<Next> dispatch(Actor& actor, ActorCommand command)
{
    switch (command.kind()) {
    case CommandKind::StopGraceful:
        (void)co_await graceful_stop(actor, true, true);
        co_return Next::Continue;
    case CommandKind::StopForce:
        co_await stop_force(actor);
        co_return Next::Continue;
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
        if (actor.live_process)
            (void)co_await graceful_stop(actor, true, true);
        if (!co_await recheck_occupants(actor)) {
            rt::log::error(machine_target, "Shutdown cannot end this actor: its previous process tree is still running and could not be killed",
                { { "instance", actor.instance } });
            co_return Next::Continue;
        }
        co_return Next::End;
    case CommandKind::Start:
        if (actor.quarantine_reason) {
            rt::log::error(machine_target, "actor command refused: this profile is quarantined",
                { { "instance", actor.instance }, { "command", command.name() }, { "reason", *actor.quarantine_reason } });
            send_refusal(actor, command.name(), quarantine_refusal);
            co_return Next::Continue;
        }
        if (actor.live_process) {
            rt::log::warn(machine_target, "Start ignored: already running", { { "instance", actor.instance } });
            co_return Next::Continue;
        }
        actor.crash_history.clear();
        send_note(actor, note::ManualStart {});
        (void)co_await start_server(actor, false);
        co_return Next::Continue;
    case CommandKind::Install:
    case CommandKind::Update:
        rt::log::warn(machine_target, "this build's run loop cannot carry out this command yet; it was refused",
            { { "instance", actor.instance }, { "command", command.name() } });
        send_refusal(actor, command.name(), not_built_refusal);
        co_return Next::Continue;
    }
    co_return Next::Continue;
}

} // namespace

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
    for (;;) {
        if (!actor->live_process)
            release_install_permit_if_idle(*actor);
        auto command = co_await next_command(*actor);
        if (!command)
            break;
        auto next = co_await dispatch(*actor, std::move(*command));
        if (next == Next::End)
            break;
    }
    rt::log::debug(machine_target, "instance actor task exiting", { { "instance", actor->instance } });
}

} // namespace ward::instance
