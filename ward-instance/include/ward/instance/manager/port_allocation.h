#pragma once

// Choosing a new instance's three ports so they collide with no registered instance and not with each other:
// every port handed out is recorded in the taken set at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/manager/registry.h>

namespace ward::instance {

/// Every game, query and REST port of the registered instances, plus what an allocation has handed out so far.
using TakenPorts = std::unordered_set<std::uint16_t>;

inline constexpr std::uint16_t default_game_port = 8211;
inline constexpr std::uint16_t default_query_port = 27015;
inline constexpr std::uint16_t default_rest_port = 8212;

/// The ports of every entry.
TakenPorts collect_used_ports(std::map<core::InstanceId, InstanceEntry> const& entries);

/// The first port at or above `start` not in `taken`, now recorded there. InvalidSpec when none is left.
core::CoreErrorOr<std::uint16_t> next_free_port(std::uint16_t start, TakenPorts& taken);

/// Game from 8211, then query from 27015, then REST from 8212, on a copy of `taken`.
core::CoreErrorOr<core::PortAssignment> allocate_ports(TakenPorts const& taken);

/// A port read from an existing settings file: kept when it is a port and free (and recorded), else a fresh one
/// from `start`. A taken one adds the warning "<kind> port <old> collides with another managed instance;
/// reallocated to <new>"; an absent or out-of-range one is replaced silently.
core::CoreErrorOr<std::uint16_t> adopt_port(
    std::optional<std::int64_t> value, TakenPorts& taken, std::uint16_t start, std::string_view kind, std::vector<std::string>& warnings);

/// The ports a create request names: none zero, no two equal, none used by a registered instance (in registry
/// order, ours in game, query, rest order against its game, query, rest). The first failure, as InvalidSpec.
core::CoreErrorOr<void> validate_instance_ports(core::PortAssignment const& ports, std::map<core::InstanceId, InstanceEntry> const& entries);

} // namespace ward::instance
