#pragma once
// The common shape of an instance command: `state` (and `bus` for the commands that write console lines) taken
// first, then `id` read, then the command's other arguments, then `id` parsed; the two failure forms (the `to_cmd_err` text of an error, or a refusal sentence
// answered bare); the refusal while a PalDefender install or uninstall runs against the instance; and the console
// lines a command offers the event pump without waiting.

#include <expected>
#include <hostwarden/commands/invocation.h>
#include <hostwarden/commands/id_args.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

/// Which shared objects an instance command takes besides `state`.
struct Takes {
    bool bus { false };
};

/// An instance command's arguments: the shared state, the bus when taken (otherwise null), the parsed id, and the
/// values of its other arguments in the order it declares them.
template<typename... Values>
struct InstanceArgs {
    std::shared_ptr<startup::AppState> state;
    std::shared_ptr<events::EventBus> bus;
    ward::core::InstanceId id;
    std::tuple<Values...> values;
};

/// Readers of the arguments an instance command takes besides `id`, for `instance_args`: each reads one key with
/// the `Invocation` reader of the same name. Any callable from `Invocation const&` to an `ArgResult` serves too.
namespace arg {
inline auto text(std::string_view key) { return [key](Invocation const& call) { return call.text(key); }; }
inline auto path(std::string_view key) { return [key](Invocation const& call) { return call.path(key); }; }
inline auto boolean(std::string_view key) { return [key](Invocation const& call) { return call.boolean(key); }; }
inline auto u32(std::string_view key) { return [key](Invocation const& call) { return call.u32(key); }; }
inline auto f64(std::string_view key) { return [key](Invocation const& call) { return call.f64(key); }; }
inline auto optional_text(std::string_view key) { return [key](Invocation const& call) { return call.optional_text(key); }; }
inline auto optional_u32(std::string_view key) { return [key](Invocation const& call) { return call.optional_u32(key); }; }
inline auto optional_f64(std::string_view key) { return [key](Invocation const& call) { return call.optional_f64(key); }; }
template<typename T, typename Reader>
auto record(std::string_view key, Reader reader)
{
    return [key, reader = std::move(reader)](Invocation const& call) { return call.record<T>(key, reader); };
}
} // namespace arg

namespace detail {

/// What an instance command reads before its other arguments: `state`, `bus` when taken, and the `id` text.
struct InstanceLead {
    std::shared_ptr<startup::AppState> state;
    std::shared_ptr<events::EventBus> bus;
    std::string id_text;
};
ArgResult<InstanceLead> read_instance_lead(Invocation const& invocation, Takes takes);

template<typename Reader>
using read_value_t = typename std::invoke_result_t<Reader const&, Invocation const&>::value_type;

} // namespace detail

/// The one preamble of the instance commands. Its order is what the page and the tests tell faults apart by:
/// `state`, then `bus` when taken, then the `id` text, then each of `readers` in turn, and only then the parse
/// of `id`. The first failure answers with its text: the dispatcher's argument text, or the "parse instance id
/// failed: " text of a malformed id. Arguments a command reads after this come after the parse.
template<typename... Readers>
ArgResult<InstanceArgs<detail::read_value_t<Readers>...>> instance_args(Invocation const& invocation, Takes takes, Readers const&... readers)
{
    auto lead = detail::read_instance_lead(invocation, takes);
    if (!lead)
        return std::unexpected(std::move(lead).error());
    std::optional<std::string> failure;
    [[maybe_unused]] auto read = [&]<typename Reader>(Reader const& reader) { // Unused when there are no readers.
        std::optional<detail::read_value_t<Reader>> slot;
        if (failure)
            return slot;
        auto value = reader(invocation);
        if (value)
            slot.emplace(std::move(*value));
        else
            failure = std::move(value).error();
        return slot;
    };
    // A braced list is evaluated from left to right, so the readers run in their order and stop at a failure.
    std::tuple<std::optional<detail::read_value_t<Readers>>...> slots { read(readers)... };
    if (failure)
        return std::unexpected(std::move(*failure));
    auto id = parse_instance_id(lead->id_text);
    if (!id)
        return std::unexpected(std::move(id).error());
    auto values = std::apply([](auto&... slot) { return std::tuple<detail::read_value_t<Readers>...> { std::move(*slot)... }; }, slots);
    return InstanceArgs<detail::read_value_t<Readers>...> { std::move(lead->state), std::move(lead->bus), *id, std::move(values) };
}

/// `instance_args` of a command that takes nothing besides `state` and `id`.
ArgResult<InstanceTarget> instance_target(Invocation const& invocation);
/// `instance_args` of a command that takes `bus` and nothing else besides `state` and `id`.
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
