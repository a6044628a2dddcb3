#pragma once
// What a (re)mounted window learns of the application's own install: one running now, or what the previous
// launch's attempt came to. The attempt record is consumed by the first call that finds it, and the archive it
// names is removed when it is one of ours in the temporary folder.

#include <filesystem>
#include <hostwarden/wire/app_records.h>
#include <optional>
#include <string_view>

namespace hostwarden::updater {

/// Whether a recorded staging path is one this program makes: "Hostwarden-updater-…​.tar.gz" in the temporary
/// folder, compared exactly.
bool is_leftover_installer(std::filesystem::path const& recorded, std::filesystem::path const& temp_folder);

/// Blocking when no install runs (reads and deletes files).
UpdateInstallStatusDto install_status(std::optional<std::filesystem::path> const& data_root, std::string_view running_version,
    std::filesystem::path const& temp_folder);

} // namespace hostwarden::updater
