#pragma once
// Emitting a typed window event: the code that emits names only the payload record; the event's name comes from
// the registry in the shell's state, and the payload crosses as its record's JSON text, members in order.

#include <concepts>
#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/shell/window_events.h>
#include <string>
#include <string_view>
#include <ward/rt/error.h>

namespace hostwarden::shell {

/// One member of a payload record as the front end's typed bindings describe it.
struct PayloadField {
    std::string_view name;
    std::string_view type; // TypeScript type text.
    std::string_view doc;
};

/// A record that a window event carries: its type description and its JSON writer (found by argument lookup).
template<typename P>
concept EventPayload = requires(P const& payload) {
    { P::type_name } -> std::convertible_to<std::string_view>;
    { P::module_path } -> std::convertible_to<std::string_view>;
    { write_event_payload(payload) } -> std::same_as<std::string>;
};

/// True for a name the shell delivers: non-empty, of ASCII letters, digits, `-`, `/`, `:` and `_`.
bool is_valid_event_name(std::string_view name);

/// Stops the program over a registry fault, which start-up order rules out (see `emit_event`).
[[noreturn]] void typed_event_fault(std::string_view what, std::string_view payload_type);

/// Hands an already written payload to the window events in the state under the event's name.
ward::rt::ErrorOr<void> deliver_event(commands::StateMap const& state, std::string const& name, std::string const& payload_json);

/// Emits the event bound to the payload's type to the application's windows. The registry missing from the
/// state or the type not registered is a programming error and stops the program; a name the shell rejects or a
/// failed delivery is returned and changes nothing.
template<EventPayload P>
ward::rt::ErrorOr<void> emit_event(commands::StateMap const& state, P payload)
{
    auto registry = state.get<TypedEvents>();
    if (!registry)
        typed_event_fault("the window event registry is not in the shell's state", P::type_name);
    auto name = registry->name_of(P::type_name);
    if (!name)
        typed_event_fault("no window event is registered for the payload", P::type_name);
    if (!is_valid_event_name(*name))
        return std::unexpected(ward::rt::Error::with_message(fmt::format("The window event name `{}` is not valid: an event name holds only letters, digits, `-`, `/`, `:` and `_`.", *name)));
    return deliver_event(state, *name, write_event_payload(payload));
}

} // namespace hostwarden::shell
