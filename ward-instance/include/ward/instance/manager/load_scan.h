#pragma once

// The first steps of the start-up load: reading the stored profiles, the memory threshold floor, and the initial
// state each profile's actor starts in. Synchronous file work: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/instance/actor/state.h>

namespace ward::instance {

/// The profiles of the `instances` folder: those that parsed and claim a slug of their own, in scan order, and the
/// files skipped with why.
struct ScannedProfiles {
    std::vector<core::InstanceSpec> specs;
    std::vector<std::pair<std::filesystem::path, core::CoreError>> skipped;
};

/// Reads every `<name>.json` profile of `<data_root>/instances` (reattach records and the trash aside), in file
/// name order. A profile that does not parse, and every profile whose slug another id also claims, is skipped
/// with a warning. No folder: nothing. Fails (Io) only when an existing folder cannot be listed.
core::CoreErrorOr<ScannedProfiles> scan_stored_profiles(std::filesystem::path const& data_root);

/// A memory restart threshold below this restarts a server continuously.
inline constexpr std::uint32_t memory_restart_floor_mb = 2048;

/// Raises every threshold below the floor to it, with a warning; the stored profile is not rewritten.
void apply_memory_floor(std::vector<core::InstanceSpec>& specs);

/// The instance a skipped profile file belongs to: its file stem read as an id, else the nil id.
core::InstanceId skipped_profile_id(std::filesystem::path const& path);

/// The state a profile's actor starts in, before reattach: Broken with its reasons when quarantined, else from what
/// the install folder and its Steam manifest show.
InstanceState initial_instance_state(core::InstanceSpec const& spec, std::optional<std::string> const& quarantine, core::SteamOps* steam);

} // namespace ward::instance
