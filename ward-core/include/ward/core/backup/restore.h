#pragma once

// Putting the world of a backup archive in place of an instance's live world. Nothing in the install changes until
// every member has been extracted into a staging folder inside `Pal/Saved` and verified against the manifest; the
// commit is then renames that never replace anything: the live world is parked, the staged world moved in, the
// parked world renamed to the operator's undo copy, and the archive's configuration placed beside the live one as
// `Config/.restored-config`. A failure at any point, or the process ending, leaves a whole world: the old one, or
// the new one with the old one parked (which the start-up load puts back when no world is live) or undo-named.
// Synchronous file work: the caller runs it on the blocking pool while holding the world-operation guard.
// Log target `ward_core::backup::engine`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/save/layout.h>

namespace ward::core::backup {

inline constexpr std::uint32_t highest_restorable_schema = 1;
inline constexpr std::uint64_t restore_file_cap = 34359738368ULL;   // 32 GiB; exactly the cap is allowed.
inline constexpr std::uint64_t restore_total_cap = 137438953472ULL; // 128 GiB; exactly the cap is allowed.
inline constexpr unsigned staging_claim_attempts = 16;
inline constexpr std::size_t restore_worker_cap = 16; // Threads staging members at most, however many cores there are.
inline constexpr std::string_view restored_config_name = ".restored-config";

/// What one restore did.
struct RestoreReport {
    std::uint32_t files_verified { 0 };                     // Every file member, "world/WorldOption.sav" included.
    std::string world_guid;                                 // The live world's directory name now.
    std::optional<std::filesystem::path> pre_restore_dir;   // The previous world's undo (or parked) path.
    std::optional<std::filesystem::path> restored_config_dir; // `Config/.restored-config`, when placed.
};

/// The moments of a commit, in order, at which `RestoreSeams::on_step` is called.
enum class RestoreStep : std::uint8_t {
    Staged,      // Every member verified; nothing in the install touched yet.
    Parked,      // The live world renamed to its parked name.
    Swapped,     // The staged world renamed to the live name.
    UndoNamed,   // The parked world renamed to its undo name.
    ConfigPlaced // `.restored-config` placed.
};

/// Test seams; the defaults are what production uses.
struct RestoreSeams {
    /// Every rename of the commit; default `rt::rename_no_replace`.
    std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)> rename {};
    /// After each commit step has happened.
    std::function<void(RestoreStep)> on_step {};
    /// Before a member's file is created in staging (`index` counts written members from 0). Called from the
    /// staging's worker threads, one call at a time, in no fixed member order.
    std::function<void(std::filesystem::path const& staging, std::string_view member, std::size_t index)> before_member {};
    /// The mounted volumes of the free-space check; default `save::mounted_volumes`.
    std::function<std::vector<save::MountedVolume>()> volumes {};
    /// The clock reading of the stamp; default now.
    std::optional<FileTime> now {};
};

/// The two optional paths of a commit.
struct CommitOutcome {
    std::optional<std::filesystem::path> pre_restore_dir;
    std::optional<std::filesystem::path> restored_config_dir;
};

/// The whole restore: manifest and format version, world name, identity, free space, staging, commit.
CoreErrorOr<RestoreReport> run_restore_task(std::filesystem::path const& archive, InstanceSpec const& spec, RestoreSeams const& seams = {});

/// The slug must match (another instance id of the same slug only warns) and the install must hold no live world
/// or one of the manifest's name.
CoreErrorOr<void> check_restore_identity(BackupManifest const& manifest, InstanceSpec const& spec, std::filesystem::path const& archive);

/// Checks the manifest alone (repeats, case twins, caps), then extracts and verifies every member into `staging`.
/// Answers the number of verified file members.
CoreErrorOr<std::uint32_t> stage_and_verify_restore(BackupArchive& archive, std::filesystem::path const& archive_path,
                                                    std::vector<BackupFile> const& files, std::filesystem::path const& staging,
                                                    RestoreSeams const& seams = {});

/// The renames that put the staged world in place; see the header comment.
CoreErrorOr<CommitOutcome> commit_restore(std::filesystem::path const& staging, std::filesystem::path const& install_dir,
                                          std::string_view world_guid, std::string_view stamp, RestoreSeams const& seams = {});

/// Removes the staging folder with everything in it; a failure is logged, never returned.
void remove_restore_staging(std::filesystem::path const& staging);

} // namespace ward::core::backup
