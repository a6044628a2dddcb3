#include <hostwarden/commands/player_call.h>
#include <ward/core/bans/ban_store.h>

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/utf8.h>

namespace hostwarden::commands {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The standard decimal syntax, whole text: [+-]? digits [. digits] [(e|E) [+-]? digits], with digits on at least
// one side of the point. Everything `from_chars` would take beyond that (inf, nan) is refused first.
bool is_decimal_number(std::string_view text)
{
    std::size_t i = 0;
    auto digits = [&] {
        auto const start = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    auto whole = digits();
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == text.size();
}

std::optional<double> parse_decimal(std::string_view text)
{
    if (!is_decimal_number(text))
        return std::nullopt;
    // NB: from_chars refuses a leading '+', which the syntax above allows.
    if (text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    return value;
}

} // namespace

ArgResult<PlayerArgs> player_args(Invocation const& invocation, PlayerArgSet set)
{
    // A key the command does not take reads as the empty text.
    auto text_if = [](bool taken, std::string_view key) {
        return [taken, key](Invocation const& call) -> ArgResult<std::string> {
            if (!taken)
                return std::string {};
            return call.text(key);
        };
    };
    auto args = instance_args(invocation, { .bus = set.bus }, text_if(set.userid, "userid"), text_if(set.message, "message"));
    if (!args)
        return std::unexpected(std::move(args).error());
    auto& [userid, message] = args->values;
    return PlayerArgs { std::move(args->state), std::move(args->bus), args->id, std::move(userid), std::move(message) };
}

std::expected<void, std::string> require_nonempty(std::string_view command, std::string_view key, std::string_view value)
{
    if (!ward::rt::utf8::trim_white_space(value).empty())
        return {};
    return std::unexpected(error::to_cmd_err(command, fmt::format("`{}` must not be empty", key)));
}

std::expected<void, std::string> require_storable_userid(std::string_view command, std::string_view userid)
{
    namespace bans = ward::core::bans;
    if (auto dropped = bans::first_dropped_ban_character(userid))
        return std::unexpected(error::to_cmd_err(
            command, fmt::format("`userid` holds the control or text-direction character U+{:04X}, which no player's id holds",
                                 static_cast<std::uint32_t>(*dropped))));
    if (auto const length = bans::ban_field_length(userid); length > bans::userid_max_chars)
        return std::unexpected(error::to_cmd_err(
            command, fmt::format("`userid` is {} characters long; a player's id holds at most {}", length, bans::userid_max_chars)));
    return {};
}

std::expected<void, std::string> require_storable_reason(std::string_view command, std::string_view reason)
{
    namespace bans = ward::core::bans;
    if (auto const length = bans::ban_field_length(reason); length > bans::reason_max_chars)
        return std::unexpected(error::to_cmd_err(
            command, fmt::format("the ban reason (`message`) is {} characters long; it may hold at most {}", length, bans::reason_max_chars)));
    return {};
}

std::expected<ward::core::ControlPlaneHandle, std::string> control_handle(ward::instance::InstanceManager& manager, ward::core::InstanceId id,
                                                                          std::string_view command)
{
    auto spec = manager.instance_spec(id);
    if (!spec)
        return std::unexpected(error::to_cmd_err(command, spec.error()));
    auto const& factory = manager.services().control_plane_factory;
    if (!factory || !*factory)
        return std::unexpected(error::to_cmd_err(command, "no REST client can be built in this state"));
    return (*factory)(*spec);
}

std::expected<ward::core::ControlPlaneHandle, std::string> running_control_handle(ward::instance::InstanceManager& manager,
                                                                                  ward::core::InstanceId id, std::string_view command)
{
    if (auto running = resolve_server_control(manager, id, command); !running)
        return std::unexpected(std::move(running).error());
    return control_handle(manager, id, command);
}

ArgResult<RunningPlayerCall> running_player_call(Invocation const& invocation, PlayerArgSet set, std::string_view command,
                                                 std::optional<std::string_view> required_key)
{
    auto args = player_args(invocation, set);
    if (!args)
        return std::unexpected(std::move(args).error());
    if (required_key) {
        auto const& value = *required_key == "userid" ? args->userid : args->message;
        if (auto blank = require_nonempty(command, *required_key, value); !blank)
            return std::unexpected(std::move(blank).error());
    }
    if (set.userid)
        if (auto storable = require_storable_userid(command, args->userid); !storable)
            return std::unexpected(std::move(storable).error());
    auto control = running_control_handle(*args->state->manager, args->id, command);
    if (!control)
        return std::unexpected(std::move(control).error());
    return RunningPlayerCall { std::move(*args), std::move(*control) };
}

std::string present_id(std::string_view id)
{
    if (id.find_first_not_of('0') == std::string_view::npos)
        return {};
    return std::string { id };
}

std::string moderation_id(ward::core::PlayerInfo const& player)
{
    // A placeholder user id counts as none, so a player still loading in is named by the player id.
    if (auto userid = present_id(player.userid); !userid.empty())
        return userid;
    return present_id(player.playerid);
}

std::optional<ward::core::PlayerInfo> find_player_by_present_id(std::vector<ward::core::PlayerInfo> players, std::string_view target)
{
    for (auto& player : players)
        if (moderation_id(player) == target)
            return std::move(player);
    return std::nullopt;
}

std::optional<double> extra_number(ward::core::ExtraMembers const& extra, std::string_view key)
{
    auto found = extra.find(std::string { key });
    if (found == extra.end())
        return std::nullopt;
    auto const& value = found->second;
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parse_decimal(value.get_ref<std::string const&>());
    return std::nullopt;
}

types::PlayerRow player_row(ward::core::PlayerInfo const& player)
{
    types::PlayerRow row { player.name, present_id(player.userid), present_id(player.playerid), std::nullopt, std::nullopt };
    if (auto level = extra_number(player.extra, "level"); level && *level >= 0)
        row.level = *level >= 4294967295.0 ? std::uint32_t { 4294967295u } : static_cast<std::uint32_t>(*level);
    if (auto ping = extra_number(player.extra, "ping"); ping && std::isfinite(*ping))
        row.ping = *ping;
    return row;
}

bool means_not_banned(ward::core::CoreError const& failure)
{
    return failure.has_cause(ward::core::ErrorCause::NotOnServer);
}

} // namespace hostwarden::commands
