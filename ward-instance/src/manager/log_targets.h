#pragma once

// The log targets of the manager's events, one per concern: the registry and its world operations, creation and
// import, and the update watch.

#include <string_view>

namespace ward::instance {

inline constexpr std::string_view registry_target = "ward_core::manager::registry";
inline constexpr std::string_view world_ops_target = "ward_core::manager::registry::world_ops";
inline constexpr std::string_view create_target = "ward_core::manager::create";
inline constexpr std::string_view update_target = "ward_core::manager::update";

} // namespace ward::instance
