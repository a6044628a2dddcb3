#pragma once
// What the player commands share besides the instance target: the check of a required text, the REST handle of
// a running instance, the moderation id of a player, the player row built from what the server sent, and the
// reading of an unban failure that means the player was not banned at all.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <hostwarden/commands/invocation.h>
#include <hostwarden/wire/app_records.h>
#include <memory>
#include <ward/core/model/uuid.h>
#include <ward/core/seams/control_plane.h>
#include <ward/core/seams/server_records.h>

namespace ward::instance {
class InstanceManager;
}
namespace hostwarden::startup {
struct AppState;
}
namespace hostwarden::events {
struct EventBus;
}

namespace hostwarden::commands {

/// Which of the optional arguments a player command takes, besides `state` and `id`.
struct PlayerArgSet {
    bool bus { false };
    bool userid { false };
    bool message { false };
};

/// A player command's arguments: `state`, `bus` when taken, `id` parsed, and the texts as the window sent them.
struct PlayerArgs {
    std::shared_ptr<startup::AppState> state;
    std::shared_ptr<events::EventBus> bus;
    ward::core::InstanceId id;
    std::string userid;
    std::string message;
};

/// Takes the injected objects, reads the window's keys in the order `id`, `userid`, `message`, then parses `id`.
ArgResult<PlayerArgs> player_args(Invocation const& invocation, PlayerArgSet set);

/// Refuses a value that is blank after Unicode white space is trimmed: the `to_cmd_err` text of "`<key>` must
/// not be empty". The caller goes on with the value untrimmed.
std::expected<void, std::string> require_nonempty(std::string_view command, std::string_view key, std::string_view value);

/// Refuses a player id that the ban list could not keep as sent: one holding a control or text-direction
/// character, or longer than the list's 128 characters. Every command that takes `userid` checks it first, so
/// the server and the ban list never see two different ids.
std::expected<void, std::string> require_storable_userid(std::string_view command, std::string_view userid);
/// Refuses a ban reason longer than the ban list's 512 characters, which it would otherwise cut.
std::expected<void, std::string> require_storable_reason(std::string_view command, std::string_view reason);

/// The REST handle the command uses once: a fresh control-profile client for the instance's current spec, or the
/// `to_cmd_err` text of "unknown instance <id>" when the instance went after the running check.
std::expected<ward::core::ControlPlaneHandle, std::string> control_handle(ward::instance::InstanceManager& manager, ward::core::InstanceId id,
                                                                          std::string_view command);
/// The running check, then `control_handle`: what every command that needs nothing between the two uses.
std::expected<ward::core::ControlPlaneHandle, std::string> running_control_handle(ward::instance::InstanceManager& manager,
                                                                                  ward::core::InstanceId id, std::string_view command);

/// What a command on a running server works with: its arguments and the server's REST handle.
struct RunningPlayerCall {
    PlayerArgs args;
    ward::core::ControlPlaneHandle control;
};
/// The common preamble: `player_args`, then `require_nonempty` of `required_key` ("userid" or "message") when
/// given, then `running_control_handle`; the first failure's text.
ArgResult<RunningPlayerCall> running_player_call(Invocation const& invocation, PlayerArgSet set, std::string_view command,
                                                 std::optional<std::string_view> required_key = std::nullopt);

/// The id, or the empty text for a placeholder: empty, or made only of the digit 0 (a player still loading in).
std::string present_id(std::string_view id);
/// `present_id` of the user id when that gives an id, otherwise of the player id.
std::string moderation_id(ward::core::PlayerInfo const& player);
/// The first player, in the server's order, whose moderation id is the target, byte for byte.
std::optional<ward::core::PlayerInfo> find_player_by_present_id(std::vector<ward::core::PlayerInfo> players, std::string_view target);

/// A number among the fields the player record does not model: a JSON number, or a string that is a whole
/// decimal number (sign, digits, fraction, exponent; no white space, no "inf", "nan" or hex).
std::optional<double> extra_number(ward::core::ExtraMembers const& extra, std::string_view key);
/// The row of `players_list`: both ids through `present_id`, `level` cut to a whole number in 0 to 4294967295,
/// `ping` as sent (a value that is no finite number is none).
types::PlayerRow player_row(ward::core::PlayerInfo const& player);

/// True when an unban's failure says the player was not banned: the server answered HTTP 404 (the REST client
/// gives that answer the cause `NotOnServer`; the response body never reaches the error).
bool means_not_banned(ward::core::CoreError const& failure);

} // namespace hostwarden::commands
