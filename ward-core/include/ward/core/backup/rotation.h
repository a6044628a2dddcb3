#pragma once

// After a new archive was written, delete the oldest archives of the instance so that `keep_last` remain. Only
// archives this engine named for the instance, that pass inspection and whose manifest carries the instance's
// slug and id are counted or deleted; and nothing is deleted when the newest world is far smaller than the
// largest one already backed up (what a world regenerated after the real one was lost looks like).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/creation.h>

namespace ward::core::backup {

/// Rotation refuses when the largest other world is more than this many times the newest.
inline constexpr std::uint64_t rotation_refusal_ratio = 4;

/// Why rotation kept archives beyond keep_last: the newest world and the largest other one, and how many it kept.
struct RotationRefusal {
    std::uint64_t incoming_world_bytes { 0 };
    std::uint64_t largest_world_bytes { 0 };
    std::uint32_t kept_over_quota { 0 };
    std::uint32_t keep_last { 0 };
    bool operator==(RotationRefusal const&) const = default;
};

/// What one rotation did: the archives it deleted, or its refusal.
struct RotationOutcome {
    std::vector<std::filesystem::path> deleted; // Oldest first.
    std::optional<RotationRefusal> refused;
};

CoreErrorOr<RotationOutcome> rotate_backups(std::filesystem::path const& backup_root, BackupInstance const& instance, std::uint32_t keep_last,
                                        std::filesystem::path const& new_archive);

/// The regular files (links followed) with the extension exactly "zip", sorted by path; an unreadable folder is empty.
std::vector<std::filesystem::path> list_zip_files(std::filesystem::path const& folder);

/// Oldest first: creation time, then the stem and suffix number of the name, then the path.
std::strong_ordering rotation_order(BackupInfo const& a, BackupInfo const& b);
std::strong_ordering rotation_order(InspectedArchive const& a, InspectedArchive const& b);

} // namespace ward::core::backup
