#pragma once

// Profiles: one JSON file per instance, `instances/<id>.json`. Reading checks the schema version; a save never
// replaces a file it cannot read back and carries forward whatever that file holds that this build does not model
// (top-level members, spec members, a newer build's schedule entries). Deleting moves the profile and its reattach
// records into `instances/.trash`, which is pruned to 100 profiles. All operations are synchronous file work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <nlohmann/json.hpp>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/profile/staged_file.h>

namespace ward::core {

inline constexpr std::uint32_t current_profile_schema_version = 1;
inline constexpr std::size_t trash_retention_limit = 100;

namespace profile_text {
inline constexpr std::string_view invalid_schema_version = ": missing or invalid schema_version";
inline constexpr std::string_view refusing_to_save
    = "refusing to save this profile: the file already there could not be read back, and overwriting it would drop whatever it carries";
inline constexpr std::string_view record_not_trashed = "the deleted instance's reattach record could not be moved to the trash folder";
inline constexpr std::string_view trash_not_pruned = "the deleted-profile trash folder could not be pruned to its retention limit";
} // namespace profile_text

/// The content of one profile file.
struct StoredProfile {
    std::uint32_t schema_version { current_profile_schema_version };
    InstanceSpec spec;
    /// Every other top-level member, unchanged from the file; only written back.
    nlohmann::json::object_t other_members;
};

/// A profile as read, with the whole document after the version step.
struct ParsedProfile {
    StoredProfile profile;
    nlohmann::json document;
};

/// Reads, version-checks, maps and validates a profile file. A missing file is Io with `is_not_found()`.
CoreErrorOr<ParsedProfile> parse_stored_profile(std::filesystem::path const& path);

/// Stages the new profile text for `instances/<spec id>.json`; nothing on disk is replaced until it is committed.
CoreErrorOr<StagedFile> stage_profile(std::filesystem::path const& data_root, InstanceSpec const& spec);

/// Stages and commits at once.
CoreErrorOr<void> save_profile(std::filesystem::path const& data_root, InstanceSpec const& spec);

/// Moves the profile and its reattach records into the trash, then prunes the trash. Fails only for failures
/// before or while moving the profile itself.
CoreErrorOr<void> delete_profile(std::filesystem::path const& data_root, InstanceId id);

/// Carries the earlier value's members into the new value: the rule by which a save keeps what it does not model.
void carry_forward(nlohmann::json const& earlier, nlohmann::json& updated);

} // namespace ward::core
