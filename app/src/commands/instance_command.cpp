/*
 * Shared groundwork for commands that act on one instance: reading their arguments, refusing when
 * the instance is not in a fit condition, wording errors and pushing console lines. The two target
 * functions read through `instance_args` and differ in whether they ask for the event bus. The
 * refusal helpers return an empty success when the command may go on, and otherwise text ready to
 * hand back.
 */
#include <hostwarden/commands/instance_command.h>

#include <fmt/format.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/ui_event.h>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>

namespace hostwarden::commands {

namespace detail {

// Reads the state, then the bus if asked for, then the id; the first failure is the one reported.
// The id leaves here as plain text, not yet parsed.
ArgResult<InstanceLead> read_instance_lead(Invocation const& invocation, Takes takes)
{
    auto state = invocation.state<startup::AppState>("state");
    if (!state)
        return std::unexpected(std::move(state).error());
    // Stays null unless `takes.bus` is set, so a caller that did not ask for the bus must not
    // dereference it.
    std::shared_ptr<events::EventBus> bus;
    if (takes.bus) {
        auto taken = invocation.state<events::EventBus>("bus");
        if (!taken)
            return std::unexpected(std::move(taken).error());
        bus = std::move(*taken);
    }
    auto text = invocation.text("id");
    if (!text)
        return std::unexpected(std::move(text).error());
    return InstanceLead { std::move(*state), std::move(bus), std::move(*text) };
}

} // namespace detail

ArgResult<InstanceTarget> instance_target(Invocation const& invocation)
{
    auto args = instance_args(invocation, {});
    if (!args)
        return std::unexpected(std::move(args).error());
    return InstanceTarget { std::move(args->state), args->id };
}

ArgResult<ConsoleTarget> console_target(Invocation const& invocation)
{
    auto args = instance_args(invocation, { .bus = true });
    if (!args)
        return std::unexpected(std::move(args).error());
    return ConsoleTarget { std::move(args->state), std::move(args->bus), args->id };
}

std::string refusal_or_error(std::string_view command, ward::core::CoreError const& error)
{
    // An invalid spec's message goes out bare, while other kinds are worded with the command name.
    if (error.is(ward::core::CoreErrorKind::InvalidSpec))
        return error.message();
    return error::to_cmd_err(command, error);
}

std::expected<void, std::string> refuse_while_paldefender_busy(startup::AppState const& state, std::string_view command, ward::core::InstanceId id)
{
    // A state without a busy set refuses nothing.
    if (!state.paldefender_busy || !state.paldefender_busy->is_marked(id))
        return {};
    return std::unexpected(error::to_cmd_err(command, paldefender_busy_message));
}

std::expected<void, std::string> resolve_server_control(ward::instance::InstanceManager& manager, ward::core::InstanceId id, std::string_view command)
{
    auto spec = manager.find_instance_spec(id);
    auto state = manager.instance_state(id);
    // Spec and state come from two separate lookups, so both must be present before either is
    // dereferenced below.
    if (!spec || !state)
        return std::unexpected(error::to_cmd_err(command, "unknown instance"));
    // Only `Running` passes; the refusal names the instance's slug and its actual state.
    if (!state->is<ward::instance::state::Running>())
        return std::unexpected(error::to_cmd_err(
            command, fmt::format("instance {} is not running, it is {}; its REST API cannot answer", spec->slug, state->text())));
    return {};
}

std::string blocking_task_failed(std::string_view command, std::string_view why)
{
    return error::to_cmd_err(command, fmt::format("blocking task failed: {}", why));
}

void push_log_line(events::EventBus& bus, ward::core::InstanceId id, std::string message)
{
    events::push_console_line(bus, events::build_ui_event(id, events::kind::Log { std::move(message) }));
}

void emit_operator_console_line(events::EventBus& bus, ward::core::InstanceId id, std::string command, std::string detail)
{
    // Takes the same route as a log line; only the event kind differs, keeping the command and its
    // detail as separate fields.
    events::push_console_line(bus, events::build_ui_event(id, events::kind::Command { std::move(command), std::move(detail) }));
}

} // namespace hostwarden::commands
