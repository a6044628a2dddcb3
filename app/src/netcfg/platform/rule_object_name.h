#pragma once

// The name a firewall rule's own object takes in a firewall tool: "Hostwarden my-world game" ->
// "hostwarden-my-world-game" (blanks to dashes, letters lowered). Anything the tool would read otherwise is
// refused rather than passed on.

#include <optional>
#include <string>
#include <string_view>

namespace hostwarden::netcfg {

/// None when `rule_name` holds a character outside letters, digits, blanks, '-' and `also_allowed`.
std::optional<std::string> rule_object_name(std::string_view rule_name, std::string_view also_allowed = {});

} // namespace hostwarden::netcfg
