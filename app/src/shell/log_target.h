#pragma once

// The log target of the window shell.

#include <string_view>

namespace hostwarden::shell {

inline constexpr std::string_view log_target = "hostwarden_lib::shell";

} // namespace hostwarden::shell
