#pragma once

// The log target of the start-up sequence.

#include <string_view>

namespace hostwarden::startup {

inline constexpr std::string_view log_target = "hostwarden_lib";

} // namespace hostwarden::startup
