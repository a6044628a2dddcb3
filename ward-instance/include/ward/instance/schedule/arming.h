#pragma once

// Arming the scheduler: which runners serve an instance, and which version of its definition they were started
// from. A runner works from a copy of the definition, so every change the scheduler must see re-arms the
// instance: its runners are aborted and new ones are started. Racing changes are ordered by a generation taken from the
// manager's one counter under the registry lock that installed the definition; an older definition never
// replaces the runners of a newer one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

class InstanceManager;

/// Starts the runners of a just-registered instance (one per enabled task) and records a fresh generation for it.
/// Existing runners of the instance are kept, and a task that still has one gets no second.
void arm_scheduler(InstanceManager& manager, core::InstanceSpec const& spec);

/// Replaces the instance's runners by those of `spec`, or ends them all without one, unless an equal or newer
/// generation was already applied to the instance. Take `generation` from `scheduler().next_generation()` under the
/// registry lock that installed the definition (or removed the entry), and call this after releasing that lock.
void rearm_scheduler(InstanceManager& manager, core::InstanceId id, std::uint64_t generation, std::optional<core::InstanceSpec> spec);

/// Where scheduled backups go and how many to keep; reaches every runner at its next backup, without re-arming.
void set_schedule_context(InstanceManager& manager, std::optional<std::filesystem::path> backup_root, std::uint32_t keep_last);

} // namespace ward::instance
