#pragma once

// A world's WorldOption.sav silently overrides PalWorldSettings.ini. These find it and move it aside within the
// world folder, under a free backup name, so nothing is deleted. Blocking; log target
// `ward_core::migration::worldoption`.

#include <filesystem>
#include <optional>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::core::migration {

inline constexpr std::string_view worldoption_name = "WorldOption.sav";
inline constexpr std::string_view worldoption_backup_name = "WorldOption.sav.migrated-backup";

/// `<world>/WorldOption.sav` when something of any kind is there (links followed; any failure counts as absent).
std::optional<std::filesystem::path> worldoption_in(std::filesystem::path const& world);

/// Renames the world's WorldOption.sav to the free backup name and answers it; InvalidSpec "<world> holds no
/// WorldOption.sav to repair" when there is none.
CoreErrorOr<std::filesystem::path> set_worldoption_aside(std::filesystem::path const& world);

} // namespace ward::core::migration
