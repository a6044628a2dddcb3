#pragma once
// The common shape of an instance command: `state` (and `bus` for the commands that write console lines) taken
// first, then `id` read and parsed; the two failure forms (the `to_cmd_err` text of an error, or a refusal sentence
// answered bare); the refusal while a PalDefender install or uninstall runs against the instance; and the console
// lines a command offers the event pump without waiting.

#include <expected>
#include <hostwarden/commands/invocation.h>
#include <memory>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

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

/// The shared state and the instance a command names.
struct InstanceTarget {
    std::shared_ptr<startup::AppState> state;
    ward::core::InstanceId id;
};

/// An instance command that also writes console lines.
struct ConsoleTarget {
    std::shared_ptr<startup::AppState> state;
    std::shared_ptr<events::EventBus> bus;
    ward::core::InstanceId id;
};

/// Takes `state`, then reads `id` and parses it: the dispatcher's argument text, or the "parse instance id failed: "
/// text of a malformed id.
ArgResult<InstanceTarget> instance_target(Invocation const& invocation);
/// The same with `bus` taken between `state` and `id`, as those commands declare them.
ArgResult<ConsoleTarget> console_target(Invocation const& invocation);

/// The failure text of the commands that refuse with sentences: an invalid-spec error answers its sentence alone
/// (no command, no kind prefix, nothing logged); any other error the `to_cmd_err` text for the command.
std::string refusal_or_error(std::string_view command, ward::core::CoreError const& error);

/// The reason a command that starts SteamCMD work or the server is refused while the plug-in is being changed.
inline constexpr std::string_view paldefender_busy_message =
    "a PalDefender install or uninstall is running against this instance; try again once it finishes";

/// Refuses, with the `to_cmd_err` text for the command (logged), while a PalDefender install or uninstall runs
/// against the instance. Stop and force stop never call it.
std::expected<void, std::string> refuse_while_paldefender_busy(startup::AppState const& state, std::string_view command, ward::core::InstanceId id);

/// Requires a running instance (either health), for the commands that reach its REST API: the `to_cmd_err` text of
/// "unknown instance", or of "instance <slug> is not running, it is <state>; its REST API cannot answer".
std::expected<void, std::string> resolve_server_control(ward::instance::InstanceManager& manager, ward::core::InstanceId id, std::string_view command);

/// "blocking task failed: <why>" as the command's `to_cmd_err` text: a blocking job that did not finish.
std::string blocking_task_failed(std::string_view command, std::string_view why);

/// Offers a `Log` console line for the instance to the event pump; never waits, never fails.
void push_log_line(events::EventBus& bus, ward::core::InstanceId id, std::string message);
/// Offers a `Command` console line ("<command>" and its detail) for the instance; never waits, never fails.
void emit_operator_console_line(events::EventBus& bus, ward::core::InstanceId id, std::string command, std::string detail);

} // namespace hostwarden::commands
