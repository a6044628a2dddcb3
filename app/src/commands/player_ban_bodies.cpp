// Bans: the server is the authority and `bans.db` the bookkeeping that follows it. `player_ban` bans on the server
// and then records the ban (a record that fails is a warning: the player is already banned); `player_unban` lifts
// it on the server and forgets the row, also when the server says the player was not banned, so no row stays that
// nobody can remove; `bans_list` answers the recorded bans of one instance, newest first.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/player_call.h>
#include <hostwarden/commands/rest_client_cache.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/app_records.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/core/bans/ban_store.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
namespace bans = ward::core::bans;
namespace log = ward::rt::log;
using ward::core::CoreErrorOr;

constexpr std::string_view store_missing = "the ban list database (bans.db) is not open";

// The roster client: the cached one when the state keeps a cache, else a fresh client like every other command's.
ward::core::ControlPlaneHandle roster_client(startup::AppState& state, ward::core::InstanceSpec const& spec)
{
    if (state.rest_client_cache)
        return state.rest_client_cache->client_for(spec);
    auto const& factory = state.manager->services().control_plane_factory;
    return factory && *factory ? (*factory)(spec) : nullptr;
}

// The player's name while still connected, for the record; any failure leaves it unknown.
asio::awaitable<std::string> roster_name(ward::core::ControlPlaneHandle client, std::string userid)
{
    if (!client)
        co_return std::string {};
    auto players = co_await client->players();
    if (!players)
        co_return std::string {};
    auto player = find_player_by_present_id(std::move(*players), userid);
    co_return player ? std::move(player->name) : std::string {};
}

asio::awaitable<Outcome> player_ban_body(Invocation invocation)
{
    constexpr std::string_view name = "player_ban";
    auto args = player_args(invocation, { .bus = true, .userid = true, .message = true });
    if (!args)
        co_return std::unexpected(std::move(args).error());
    if (auto blank = require_nonempty(name, "userid", args->userid); !blank)
        co_return std::unexpected(std::move(blank).error());
    if (auto storable = require_storable_userid(name, args->userid); !storable)
        co_return std::unexpected(std::move(storable).error());
    if (auto storable = require_storable_reason(name, args->message); !storable)
        co_return std::unexpected(std::move(storable).error());
    auto& manager = *args->state->manager;
    if (auto running = resolve_server_control(manager, args->id, name); !running)
        co_return std::unexpected(std::move(running).error());
    auto spec = manager.find_instance_spec(args->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err(name, "unknown instance"));

    // NB: named first: g++ 12 mishandles temporaries built inside a co_await that are passed to a coroutine.
    auto client = roster_client(*args->state, *spec);
    auto player_name = co_await roster_name(std::move(client), args->userid);
    auto control = control_handle(manager, args->id, name);
    if (!control)
        co_return std::unexpected(std::move(control).error());
    auto banned = co_await (*control)->ban(args->userid, args->message);
    if (!banned)
        co_return std::unexpected(error::to_cmd_err(name, banned.error()));

    auto record = [store = args->state->ban_store, id = args->id, userid = args->userid, player_name, reason = args->message]() -> CoreErrorOr<void> {
        if (!store)
            return ward::core::fail(ward::core::CoreError::metrics(std::string { store_missing }));
        return bans::record_ban(*store, id, userid, player_name, reason);
    };
    auto recorded = co_await run_blocking_job(std::string { name }, std::move(record));
    if (!recorded)
        log::warn(log_target, "ban-record task failed after a successful ban", { { "instance", args->id.text() }, { "error", recorded.error() } });
    else if (!*recorded)
        log::warn(log_target, "the ban succeeded but could not be recorded", { { "instance", args->id.text() }, { "error", recorded->error().text() } });
    emit_operator_console_line(*args->bus, args->id, "ban", args->userid);
    co_return nullptr;
}

asio::awaitable<Outcome> player_unban_body(Invocation invocation)
{
    constexpr std::string_view name = "player_unban";
    auto call = running_player_call(invocation, { .bus = true, .userid = true }, name, "userid");
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto& args = call->args;
    auto& control = call->control;
    auto unbanned = co_await control->unban(args.userid);
    if (!unbanned) {
        // Any other failure may leave a real ban behind, so its row stays for another try.
        if (!means_not_banned(unbanned.error()))
            co_return std::unexpected(error::to_cmd_err(name, unbanned.error()));
        log::info(log_target, "the server says this player is not banned; clearing the local row anyway",
                  { { "instance", args.id.text() }, { "error", error::redact_rest_error_body(unbanned.error().text()) } });
    }

    auto forget = [store = args.state->ban_store, id = args.id, userid = args.userid]() -> CoreErrorOr<bool> {
        if (!store)
            return ward::core::fail(ward::core::CoreError::metrics(std::string { store_missing }));
        return bans::delete_ban(*store, id, userid);
    };
    auto forgotten = co_await run_blocking_job(std::string { name }, std::move(forget));
    if (!forgotten)
        log::warn(log_target, "ban-remove task failed after a successful unban", { { "instance", args.id.text() }, { "error", forgotten.error() } });
    else if (!*forgotten)
        log::warn(log_target, "the unban succeeded but the record could not be cleared",
                  { { "instance", args.id.text() }, { "error", forgotten->error().text() } });
    emit_operator_console_line(*args.bus, args.id, "unban", args.userid);
    co_return nullptr;
}

asio::awaitable<Outcome> bans_list_body(Invocation invocation)
{
    constexpr std::string_view name = "bans_list";
    auto args = player_args(invocation, {});
    if (!args)
        co_return std::unexpected(std::move(args).error());
    // No running or registration check: any id lists whatever the store holds for it.
    auto list = [store = args->state->ban_store, id = args->id]() -> CoreErrorOr<std::vector<bans::BanRecord>> {
        if (!store)
            return ward::core::fail(ward::core::CoreError::metrics(std::string { store_missing }));
        return bans::list_bans(*store, id);
    };
    auto listed = co_await run_blocking_job(std::string { name }, std::move(list));
    if (!listed)
        co_return std::unexpected(std::move(listed).error());
    if (!*listed)
        co_return std::unexpected(error::to_cmd_err(name, listed->error()));
    std::vector<types::BanRow> rows;
    rows.reserve((*listed)->size());
    for (auto& record : **listed)
        rows.push_back({ std::move(record.userid), std::move(record.name), std::move(record.reason), static_cast<double>(record.at_ms) });
    wire::JsonWriter out;
    wire::write_array(out, std::span<types::BanRow const> { rows }, types::write_ban_row);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> player_ban_bodies()
{
    return {
        { "player_ban", {}, player_ban_body },
        { "player_unban", {}, player_unban_body },
        { "bans_list", {}, bans_list_body },
    };
}

} // namespace hostwarden::commands
