// Who is on a running server, and removing one of them: `players_list` answers the server's roster as player
// rows, `player_kick` asks the server to kick a moderation id. Neither touches the ban list or the console.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/player_call.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/json_writer.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> players_list_body(Invocation invocation)
{
    constexpr std::string_view name = "players_list";
    auto call = running_player_call(invocation, {}, name);
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto& control = call->control;
    auto players = co_await control->players();
    if (!players)
        co_return std::unexpected(error::to_cmd_err(name, players.error()));
    std::vector<types::PlayerRow> rows;
    rows.reserve(players->size());
    for (auto const& player : *players)
        rows.push_back(player_row(player));
    wire::JsonWriter out;
    wire::write_array(out, std::span<types::PlayerRow const> { rows }, types::write_player_row);
    co_return JsonText { out.take() };
}

asio::awaitable<Outcome> player_kick_body(Invocation invocation)
{
    constexpr std::string_view name = "player_kick";
    auto call = running_player_call(invocation, { .userid = true, .message = true }, name, "userid");
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto& args = call->args;
    auto& control = call->control;
    auto kicked = co_await control->kick(std::move(args.userid), std::move(args.message));
    if (!kicked)
        co_return std::unexpected(error::to_cmd_err(name, kicked.error()));
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> player_roster_bodies()
{
    return {
        { "players_list", {}, players_list_body },
        { "player_kick", {}, player_kick_body },
    };
}

} // namespace hostwarden::commands
