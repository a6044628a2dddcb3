#pragma once

// Moving a world saved in co-op play into a server install. `preflight` reads the source and the install and
// says what would happen; `execute_migration` does it: backs up a world about to be replaced, copies the source
// into a staging folder beside the live worlds, sets WorldOption.sav aside, parks the previous world, swaps the
// copy in, keeps the previous world as the operator's undo, and writes DedicatedServerName. The source is never
// changed, save data is never rewritten, and until the swap the live world is untouched. Both are blocking: run
// them on the blocking pool; `execute_migration` needs the install's world-operation guard held for the whole call.
// Log target `ward_core::migration::run`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/migration/gus_ini.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/save/layout.h>

namespace ward::core::migration {

inline constexpr std::string_view host_guid_save_name = "00000000000000000000000000000001.sav";
inline constexpr unsigned migration_undo_limit = 3;
inline constexpr unsigned staging_claim_attempts = 16;
inline constexpr std::size_t sav_header_bytes = 12;

/// What a migration would do.
struct MigrationPlan {
    std::filesystem::path source_dir;  // As the operator gave it.
    std::filesystem::path target_dir;  // `SaveGames/0/<world_guid>`.
    std::string world_guid;            // The source folder's name, letter case kept.
    bool host_guid_issue { false };    // The source holds Players/<host_guid_save_name>.
    bool target_exists { false };      // The install's live world has this very name.
    std::uint32_t file_count { 0 };
    std::uint64_t required_bytes { 0 };
    std::vector<std::string> actions;  // The operator-facing steps, in order.
};

/// What a migration did.
struct MigrationReport {
    std::uint32_t files_copied { 0 };
    std::string world_guid;
    bool host_guid_issue { false };
    std::optional<std::string> guidance;         // Paragraphs separated by a blank line.
    bool worldoption_removed { false };
    std::optional<std::filesystem::path> pre_backup; // The archive of the replaced world.
    bool game_user_settings_created { false };   // The file was new and was written.
};

/// The moments of an execution at which `MigrationSeams::on_step` is called.
enum class MigrationStep : std::uint8_t {
    Staged,    // The copy is complete and durable; the live world untouched.
    Parked,    // The previous world renamed to its parked name.
    Swapped,   // The staged copy renamed to the live name.
    UndoNamed, // The parked world renamed to its undo name.
};

/// Test seams; the defaults are what production uses.
struct MigrationSeams {
    /// Every rename of park, swap, undo, rollback and the WorldOption set-aside; default `rt::rename_no_replace`.
    std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)> rename {};
    /// The rename of the GameUserSettings.ini temporary file over the file.
    ReplaceFile replace_settings {};
    /// After each file was copied into staging (its source path).
    std::function<void(std::filesystem::path const& source)> after_file_copied {};
    /// After each step has happened.
    std::function<void(MigrationStep)> on_step {};
    /// The clock reading of the stamps; default now.
    std::optional<save::FileTime> now {};
    /// The mounted volumes the free-space check reads; default `save::mounted_volumes`.
    std::function<std::vector<save::MountedVolume>()> volumes {};
};

/// What the copy needs free on the world's volume beyond the source's own size.
inline constexpr std::uint64_t migration_space_margin = 64ULL << 20;

/// Nothing when `name` is 32 hex digits; else why not ("it is empty", "it is 33 characters long, not 32", ...).
std::optional<std::string> world_guid_problem(std::string_view name);

/// The wrapper header of a .sav file: the magic's kind (PlZ 0, PlM 1, CNK 2) and the save type byte.
struct SavHeader {
    std::uint8_t kind { 0 };
    std::uint8_t save_type { 0 };
};
CoreErrorOr<SavHeader> check_sav_header(std::filesystem::path const& path);

/// Reads `source_dir` and the install and plans the migration; changes nothing.
CoreErrorOr<MigrationPlan> preflight(std::filesystem::path const& source_dir, std::filesystem::path const& install_dir);

/// Carries the plan out for the instance; archives a replaced world into `backup_root`.
CoreErrorOr<MigrationReport> execute_migration(MigrationPlan const& plan, InstanceSpec const& spec, std::filesystem::path const& backup_root,
                                               MigrationSeams const& seams = {});

/// The guidance paragraph on an undo world kept at `undo` for the world at `target`.
std::string undo_note(std::filesystem::path const& undo, std::filesystem::path const& target);

} // namespace ward::core::migration
