#pragma once

// Where an instance's own files live under the data folder, and the reader of an install's settings file.
//
//   instances/<id>.json           the stored profile
//   instances/<id>.runtime        the reattach record of a running server
//   instances/<id>.runtime.json   the older name of the reattach record
//   instances/.trash/             profiles and reattach records of deleted instances
//
// The folders hold the admin password in the clear (the game needs it so): they are created 0700, files 0600.

#include <filesystem>
#include <sys/types.h>
#include <ward/core/error/core_error.h>
#include <ward/core/ini/doc.h>
#include <ward/core/model/uuid.h>

namespace ward::core {

inline constexpr mode_t instance_folder_mode = 0700;
inline constexpr mode_t instance_file_mode = 0600;

std::filesystem::path instances_dir(std::filesystem::path const& data_root);
std::filesystem::path profile_path(std::filesystem::path const& data_root, InstanceId id);
std::filesystem::path runtime_record_path(std::filesystem::path const& data_root, InstanceId id);
std::filesystem::path legacy_runtime_record_path(std::filesystem::path const& data_root, InstanceId id);
std::filesystem::path trash_dir(std::filesystem::path const& data_root);

/// Creates the folder and its missing ancestors with mode 0700; existing folders are left as they are.
CoreErrorOr<void> create_private_directories(std::filesystem::path const& folder);

/// `<install dir>/Pal/Saved/Config/LinuxServer/PalWorldSettings.ini`. No file-system access.
std::filesystem::path settings_ini_path(std::filesystem::path const& install_dir);

/// Reads and parses a PalWorldSettings.ini: Io when unreadable, InvalidSpec for text that is not UTF-8 or does
/// not parse (both naming the path).
CoreErrorOr<ini::IniDoc> load_settings_ini(std::filesystem::path const& path);

} // namespace ward::core
