/*
 * Serialises the exit question's instance counts and emits it to the window.
 */
#include <hostwarden/exit/app_exit_requested.h>
#include <nlohmann/json.hpp>

namespace hostwarden::exit {

std::string write_event_payload(AppExitRequested const& payload)
{
    // The ordered type writes the keys in insertion order; the default nlohmann type would sort
    // them, putting busy first.
    nlohmann::ordered_json json;
    json["running"] = payload.running;
    json["updating"] = payload.updating;
    json["busy"] = payload.busy;
    return json.dump();
}

ward::rt::ErrorOr<void> emit_app_exit_requested(commands::StateMap const& state, AppExitRequested payload)
{
    return shell::emit_event(state, std::move(payload));
}

} // namespace hostwarden::exit
