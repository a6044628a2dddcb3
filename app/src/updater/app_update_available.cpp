#include <hostwarden/updater/app_update_available.h>
#include <nlohmann/json.hpp>

namespace hostwarden::updater {

std::string write_event_payload(AppUpdateAvailable const& payload)
{
    nlohmann::ordered_json json;
    json["version"] = payload.version;
    json["notes"] = payload.notes ? nlohmann::ordered_json(*payload.notes) : nlohmann::ordered_json(nullptr);
    // NB: release notes come from outside; a stray byte that is not UTF-8 must not lose the announcement.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ward::rt::ErrorOr<void> emit_app_update_available(commands::StateMap const& state, AppUpdateAvailable payload)
{
    return shell::emit_event(state, std::move(payload));
}

} // namespace hostwarden::updater
