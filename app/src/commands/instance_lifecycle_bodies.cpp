// Start, stop, force stop and restart: each hands its command to the instance's actor and answers as soon as the
// mailbox took it; the launch, the stop steps and every state change reach the window on the event stream. Around
// the hand-over: the firewall rules before a start, the operator's note before a stop from an unusual state, the
// PalDefender refusal of start and restart, and the restart's answer whether anything was cycled.

#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/restart.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/rt/log.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace instance = ward::instance;

// Whether `auto_firewall` is on; an unreadable app.json counts as the default, on.
bool auto_firewall_on(appsettings::AppSettingsStore const& store)
{
    auto settings = appsettings::load_app_settings_locked(store);
    return settings ? settings->auto_firewall : true;
}

// Where the console line of a failed firewall change sends the operator for the command that makes it.
constexpr std::string_view firewall_remedy_pointer = "To make this change as root, press Apply in the Network tab and copy the command it shows.";

// The rules before a start; every failure is the operator's to see and never stops the start: a server nobody can
// reach from outside is still a server that runs.
asio::awaitable<void> apply_firewall_before_start(ConsoleTarget target)
{
    auto store = target.state->settings_store;
    auto check = [store] { return auto_firewall_on(store); };
    auto const wanted = co_await run_blocking_job("instance_start", std::move(check));
    if (wanted && !*wanted)
        co_return;
    auto spec = target.state->manager->find_instance_spec(target.id);
    if (!spec)
        co_return; // The start itself reports the unknown id.
    auto network = target.state->network;
    auto apply = [network, spec = std::move(*spec)]() mutable { return network->apply_firewall_rules(std::move(spec)); };
    auto applied = co_await run_blocking_job("instance_start", std::move(apply));
    auto const instance = target.id.text();
    if (!applied) {
        ward::rt::log::warn(log_target, "auto firewall_apply panicked", { { "instance", instance }, { "error", applied.error() } });
        co_return;
    }
    if (!*applied) {
        // The log keeps the whole command; the console line, seen on every start, keeps the sentence and sends the
        // operator to the Network tab, whose copy box holds the command.
        auto const& failure = applied->error();
        ward::rt::log::warn(log_target, "auto firewall_apply failed", { { "instance", instance }, { "error", failure.text() } });
        push_log_line(*target.bus, target.id, failure.sentence + " " + std::string { firewall_remedy_pointer });
    }
}

asio::awaitable<Outcome> instance_start_body(Invocation invocation)
{
    auto target = console_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    if (auto refused = refuse_while_paldefender_busy(*target->state, "instance_start", target->id); !refused)
        co_return std::unexpected(std::move(refused).error());
    auto const& manager = target->state->manager;
    auto spec = manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("instance_start", instance::unknown_instance(target->id)));
    // Held across the firewall step and the hand-over: a delete does not begin meanwhile, and once one has begun
    // no rule is written and no line is pushed for the instance.
    auto const pass = instance::WorldOpState::enter_command(manager->world_op_state(), target->id);
    if (!pass)
        co_return std::unexpected(error::to_cmd_err("instance_start", instance::being_deleted_refusal(instance::ActorCommand { instance::command::Start {} }.operator_action(), spec->slug)));
    co_await apply_firewall_before_start(*target);
    auto sent = co_await instance::command_instance(target->state->manager, target->id, instance::command::Start {});
    if (!sent)
        co_return std::unexpected(error::to_cmd_err("instance_start", sent.error()));
    co_return nullptr;
}

// The operator's note before a stop from a state where a stop is unusual; none for the ordinary states.
std::optional<std::string> stop_note(instance::InstanceState const& state)
{
    namespace s = instance::state;
    if (state.is<s::NotInstalled>())
        return "stopping from NotInstalled. If the stop succeeds the state clears to Stopped. No server files were found in the install directory.";
    if (state.is<s::CrashLoop>())
        return "stopping from CrashLoop. If the stop succeeds the state clears to Stopped. The server had crashed too many times in a row for "
               "Hostwarden to keep restarting it.";
    if (auto const* broken = state.get_if<s::Broken>())
        return "stopping from Broken. If the stop succeeds the state clears to Stopped. The problem was: " + broken->reason;
    return std::nullopt;
}

asio::awaitable<Outcome> instance_stop_body(Invocation invocation)
{
    auto target = console_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    if (auto state = target->state->manager->instance_state(target->id))
        if (auto note = stop_note(*state))
            push_log_line(*target->bus, target->id, std::move(*note));
    auto sent = co_await instance::command_instance(target->state->manager, target->id, instance::command::StopGraceful {});
    if (!sent)
        co_return std::unexpected(error::to_cmd_err("instance_stop", sent.error()));
    co_return nullptr;
}

asio::awaitable<Outcome> instance_force_stop_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto sent = co_await instance::command_instance(target->state->manager, target->id, instance::command::StopForce {});
    if (!sent)
        co_return std::unexpected(error::to_cmd_err("instance_force_stop", sent.error()));
    co_return nullptr;
}

asio::awaitable<Outcome> instance_restart_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    if (auto refused = refuse_while_paldefender_busy(*target->state, "instance_restart", target->id); !refused)
        co_return std::unexpected(std::move(refused).error());
    auto restarted = co_await instance::restart_instance(target->state->manager, target->id);
    if (!restarted)
        co_return std::unexpected(error::to_cmd_err("instance_restart", restarted.error()));
    co_return *restarted;
}

} // namespace

std::vector<CommandBody> instance_lifecycle_bodies()
{
    return {
        { "instance_start", {}, instance_start_body },
        { "instance_stop", {}, instance_stop_body },
        { "instance_force_stop", {}, instance_force_stop_body },
        { "instance_restart", {}, instance_restart_body },
    };
}

} // namespace hostwarden::commands
