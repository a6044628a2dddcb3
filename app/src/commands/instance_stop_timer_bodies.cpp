// The timed stop: `instance_stop_in` arms a graceful stop of a running server between one minute and one day from
// now (the manager's countdown warns the players and sends the very StopGraceful of `instance_stop`);
// `instance_stop_cancel` calls it off. The window learns of both from StopScheduled and StopCancelled, from the
// `stop_scheduled` field of the listing, and from the console line of the arming.

#include <fmt/format.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/schedule_stop.h>
#include <ward/rt/utf8.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace instance = ward::instance;

// The operator's line, trimmed; blank is none, and the warnings then stand alone.
std::optional<std::string> trimmed_message(std::optional<std::string> const& message)
{
    if (!message)
        return std::nullopt;
    auto trimmed = ward::rt::utf8::trim_white_space(*message);
    if (trimmed.empty())
        return std::nullopt;
    return std::string { trimmed };
}

asio::awaitable<Outcome> instance_stop_in_body(Invocation invocation)
{
    auto args = instance_args(invocation, { .bus = true }, arg::u32("secs"), arg::optional_text("message"), arg::boolean("announce"));
    if (!args)
        co_return std::unexpected(std::move(args).error());
    auto const& [secs, message, announce] = args->values;
    auto const id = args->id;

    auto line = trimmed_message(message);
    auto& manager = args->state->manager;
    // The running check comes first: a stopped server is refused for that, whatever the lead.
    if (auto running = resolve_server_control(*manager, id, "instance_stop_in"); !running)
        co_return std::unexpected(std::move(running).error());
    auto const mode = announce ? instance::StopAnnounce::Warn : instance::StopAnnounce::Silent;
    if (auto armed = instance::schedule_stop(manager, id, secs, std::move(line), mode); !armed)
        co_return std::unexpected(error::to_cmd_err("instance_stop_in", armed.error()));
    auto detail = announce ? fmt::format("in {} seconds", secs) : fmt::format("in {} seconds (silent)", secs);
    emit_operator_console_line(*args->bus, id, "stop_in", std::move(detail));
    co_return nullptr;
}

asio::awaitable<Outcome> instance_stop_cancel_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    // No running check: calling off is always allowed, also after a crash, and false for an unknown id.
    co_return instance::call_off_armed_stop(*target->state->manager, target->id);
}

} // namespace

std::vector<CommandBody> instance_stop_timer_bodies()
{
    return {
        { "instance_stop_in", {}, instance_stop_in_body },
        { "instance_stop_cancel", {}, instance_stop_cancel_body },
    };
}

} // namespace hostwarden::commands
