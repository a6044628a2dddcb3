#pragma once
// The payload of "app-exit-requested": how many instances are still live, by what closing now would cut short.

#include <cstdint>
#include <hostwarden/shell/typed_event.h>
#include <string>

namespace hostwarden::commands {
class StateMap;
}

namespace hostwarden::exit {

/// Sent when the operator asks to close the window while instances are live. Counted from the instance registry
/// at the moment of the close; together the buckets are exactly the instances a shutdown of all would stop.
struct AppExitRequested {
    static constexpr std::string_view type_name = "AppExitRequested";
    static constexpr std::string_view module_path = "hostwarden_lib::exit";
    static constexpr std::string_view doc = "The window asked to close while instances are live.";
    static constexpr shell::PayloadField fields[] = {
        { "running", "number", "Instances in Running: each has a world to save." },
        { "updating", "number", "Instances in Updating: a SteamCMD install or update is in flight." },
        { "busy", "number", "Instances in Starting or Stopping: live, but neither of the above." },
    };

    std::uint32_t running { 0 };
    std::uint32_t updating { 0 };
    std::uint32_t busy { 0 };

    bool operator==(AppExitRequested const&) const = default;
};

/// {"running":…,"updating":…,"busy":…}, every key always written.
std::string write_event_payload(AppExitRequested const&);

/// Emits "app-exit-requested" to the application's windows.
ward::rt::ErrorOr<void> emit_app_exit_requested(commands::StateMap const& state, AppExitRequested payload);

} // namespace hostwarden::exit
