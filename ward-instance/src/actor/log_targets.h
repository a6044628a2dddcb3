#pragma once
// The log targets of the actor's events, one per concern, so an operator can filter a server's stops, reaps and
// file checks apart from the rest of its life.

#include <string_view>

namespace ward::instance {

inline constexpr std::string_view machine_target = "ward_core::actor::machine";
inline constexpr std::string_view crash_target = "ward_core::actor::machine::crash";
inline constexpr std::string_view stop_target = "ward_core::actor::machine::stop";
inline constexpr std::string_view reap_target = "ward_core::actor::machine::reap";
inline constexpr std::string_view fsops_target = "ward_core::actor::fsops";
inline constexpr std::string_view backup_engine_target = "ward_core::backup::engine";

} // namespace ward::instance
