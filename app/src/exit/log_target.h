#pragma once

// The log target of every way out.

#include <string_view>

namespace hostwarden::exit {

inline constexpr std::string_view log_target = "hostwarden_lib::exit";

} // namespace hostwarden::exit
