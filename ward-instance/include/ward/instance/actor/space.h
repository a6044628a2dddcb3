#pragma once

// Whether the disk can take an update before SteamCMD writes over an install: the install volume must hold the
// download (or a verify's re-check), and when the world is archived first the backup root's volume must hold the
// archive too; on one volume the two needs are added. Every check answers nothing (go on) or the operator's refusal
// sentence; none changes anything on disk. All of it reads the file system: run it on the blocking pool. Log target
// `ward_core::actor::machine`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/core/save/layout.h>

namespace ward::instance {

/// A volume as `core::save::volume_for_path` finds it: its mount point and the bytes available.
using Volume = std::pair<std::filesystem::path, std::uint64_t>;

/// One free-space need: the volume (none when unknown), what the space is for, and how many bytes.
struct SpaceNeed {
    std::optional<Volume> volume;
    std::string label;
    std::uint64_t needed { 0 };
    bool operator==(SpaceNeed const&) const = default;
};

/// True when the install has a live world directory; an error is logged (WARN) and counts as true.
bool instance_holds_world(core::InstanceSpec const& spec);

/// Checks one need: nothing when the volume is unknown (WARN) or has room; otherwise the refusal sentence.
std::optional<std::string> check_update_free_space(SpaceNeed const& need, bool validate);

/// The needs of one update in checking order: the install alone; or with a backup on the same volume one need
/// with both amounts added (saturating); or with a backup elsewhere (or a volume unknown) the install, then the
/// backup.
std::vector<SpaceNeed> update_space_need(std::optional<Volume> const& install_volume, std::optional<Volume> const& backup_volume,
    std::uint64_t install_need, bool backup_planned, std::uint64_t world_need, bool validate);

/// The install volume alone, against `install_need`, over the given disk list.
std::optional<std::string> preflight_update_free_space(
    std::filesystem::path const& install_dir, std::uint64_t install_need, bool validate, std::vector<core::save::MountedVolume> const& volumes);
/// The same over the machine's disk list, read afresh.
std::optional<std::string> preflight_update_free_space(std::filesystem::path const& install_dir, std::uint64_t install_need, bool validate);

/// What planning an update that archives the world first found.
struct SpacePlan {
    std::optional<std::string> refusal;
    bool world_present { false };
};

/// Sizes the world (its "backup" sub-folder left out, the server's config folder added, plus 1/64 and 32 MiB) and
/// checks every need of an update with a backup, over the given disk list.
SpacePlan plan_update_space(core::InstanceSpec const& spec, std::filesystem::path const& backup_root, std::uint64_t install_need, bool validate,
    std::vector<core::save::MountedVolume> const& volumes);
/// The same over the machine's disk list, read afresh.
SpacePlan plan_update_space(core::InstanceSpec const& spec, std::filesystem::path const& backup_root, std::uint64_t install_need, bool validate);

} // namespace ward::instance
