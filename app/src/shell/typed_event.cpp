/*
 * Checks event names against a fixed character set, passes JSON payloads to the window registry
 * found in the state map, and aborts the process on a start-up order fault.
 */
#include <hostwarden/shell/typed_event.h>

namespace hostwarden::shell {

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        // The ASCII ranges are spelled out, so the locale has no say: "app-exit-requested" passes,
        // while "app.exit" fails at the dot.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void typed_event_fault(std::string_view what, std::string_view payload_type)
{
    std::fprintf(stderr, "hostwarden: %.*s (emitting %.*s); the start-up order places the registry before anything emits\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(payload_type.size()), payload_type.data());
    std::abort();
}

ward::rt::ErrorOr<void> deliver_event(commands::StateMap const& state, std::string const& name, std::string const& payload_json)
{
    // A missing registry and a failed emit give the caller the same error.
    auto windows = state.get<WindowEvents>();
    if (!windows || !windows->emit_text(name, payload_json))
        return std::unexpected(ward::rt::Error::with_message(fmt::format("The window event {} could not be delivered to the windows.", name)));
    return {};
}

} // namespace hostwarden::shell
