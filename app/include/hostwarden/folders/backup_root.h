#pragma once

// Where backups go, and whether two backup folders are the same folder as the settings save decides it.

#include <filesystem>
#include <hostwarden/appsettings/app_settings.h>

namespace hostwarden::folders {

/// `backup_root` when it is set (unchanged: neither tested nor created), else `<data folder>/backups`.
std::filesystem::path effective_backup_root(appsettings::AppSettings const& settings, std::filesystem::path const& data_folder);

/// Component by component: doubled and trailing separators and "." components make no difference; letter case
/// and ".." do (nothing is resolved on disk).
bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace hostwarden::folders
