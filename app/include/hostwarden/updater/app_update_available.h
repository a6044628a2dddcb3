#pragma once
// The payload of "app-update-available": a background check found a newer release. Never sent for "up to date"
// or a failed check: then the operator has nothing to do.

#include <hostwarden/shell/typed_event.h>
#include <optional>
#include <string>

namespace hostwarden::commands {
class StateMap;
}

namespace hostwarden::updater {

struct AppUpdateAvailable {
    static constexpr std::string_view type_name = "AppUpdateAvailable";
    static constexpr std::string_view module_path = "hostwarden_lib::updater";
    static constexpr std::string_view doc = "A newer release of the application is available.";
    static constexpr shell::PayloadField fields[] = {
        { "version", "string", "The newer version's number." },
        { "notes", "string | null", "Its release notes, when the manifest carries any." },
    };

    std::string version;
    std::optional<std::string> notes;

    bool operator==(AppUpdateAvailable const&) const = default;
};

/// {"version":…,"notes":…}; notes null when there are none, the key always written.
std::string write_event_payload(AppUpdateAvailable const&);

/// Emits "app-update-available" to the application's windows.
ward::rt::ErrorOr<void> emit_app_update_available(commands::StateMap const& state, AppUpdateAvailable payload);

} // namespace hostwarden::updater
