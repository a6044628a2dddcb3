#pragma once

// The log targets of the command bodies and of the front-end type tables.

#include <string_view>

namespace hostwarden::commands {

inline constexpr std::string_view log_target = "hostwarden_lib::commands";
inline constexpr std::string_view types_module = "hostwarden_lib::types";

} // namespace hostwarden::commands
