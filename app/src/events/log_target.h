#pragma once

// The log target of the event pump's tasks.

#include <string_view>

namespace hostwarden::events {

inline constexpr std::string_view pump_log_target = "hostwarden_lib::events::pump";

} // namespace hostwarden::events
