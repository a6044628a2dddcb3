// One request to a running server as a whole: `server_broadcast` shows a message to every player and writes it to
// the console, `save_world` asks for a save now and marks it in the console, `instance_game_version` answers the
// build the server reports. Nothing is kept between calls: every version answer comes from the server.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/player_call.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/ui_event.h>
#include <hostwarden/startup/app_state.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> server_broadcast_body(Invocation invocation)
{
    constexpr std::string_view name = "server_broadcast";
    auto call = running_player_call(invocation, { .bus = true, .message = true }, name, "message");
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto& args = call->args;
    auto& control = call->control;
    auto announced = co_await control->announce(args.message);
    if (!announced)
        co_return std::unexpected(error::to_cmd_err(name, announced.error()));
    emit_operator_console_line(*args.bus, args.id, "broadcast", std::move(args.message));
    co_return nullptr;
}

asio::awaitable<Outcome> save_world_body(Invocation invocation)
{
    constexpr std::string_view name = "save_world";
    auto call = running_player_call(invocation, { .bus = true }, name);
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto& args = call->args;
    auto& control = call->control;
    auto saved = co_await control->save();
    if (!saved)
        co_return std::unexpected(error::to_cmd_err(name, saved.error()));
    // The only source of save lines: the server's own autosaves are announced nowhere the program reads.
    events::push_console_line(*args.bus, events::build_ui_event(args.id, events::kind::WorldSaved {}));
    co_return nullptr;
}

asio::awaitable<Outcome> instance_game_version_body(Invocation invocation)
{
    constexpr std::string_view name = "instance_game_version";
    auto call = running_player_call(invocation, {}, name);
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto& control = call->control;
    auto info = co_await control->info();
    if (!info)
        co_return std::unexpected(error::to_cmd_err(name, info.error()));
    co_return std::move(info->version);
}

} // namespace

std::vector<CommandBody> player_server_bodies()
{
    return {
        { "server_broadcast", {}, server_broadcast_body },
        { "save_world", {}, save_world_body },
        { "instance_game_version", {}, instance_game_version_body },
    };
}

} // namespace hostwarden::commands
