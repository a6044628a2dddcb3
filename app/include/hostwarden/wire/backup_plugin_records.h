#pragma once

// The backup list and restore records, and the PalDefender page's records: releases, status, the update check
// and the install and removal reports.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <hostwarden/wire/json_writer.h>

namespace hostwarden::types {

/// One archive; the 64-bit quantities cross as doubles.
struct BackupInfoDto {
    std::string path;
    std::string slug;
    std::string world_guid;
    std::optional<double> buildid;
    double created_utc_ms { 0 };
    std::uint32_t file_count { 0 };
    double total_bytes { 0 };
    double archive_bytes { 0 };
};

struct RestoreReportDto {
    std::uint32_t files_verified { 0 };
    std::string world_guid;
    std::optional<std::string> pre_restore_dir;
    std::optional<std::string> restored_config_dir;
};

struct PalDefenderReleaseDto {
    std::string tag;
    bool installable { false };
};

namespace paldefender {
struct NotInstalled { };
struct Installed {
    bool has_config { false };
};
struct Partial {
    std::vector<std::string> missing;
};
} // namespace paldefender

/// Tagged by "status" in snake_case.
using PalDefenderStatusDto = std::variant<paldefender::NotInstalled, paldefender::Installed, paldefender::Partial>;

/// Installed and up to date are kept apart: `installed_tag` is null when the version cannot be known.
struct PalDefenderUpdateDto {
    bool installed { false };
    std::optional<std::string> installed_tag;
    std::optional<std::string> latest_tag;
    bool update_available { false };
};

/// True only when both tags are known and differ.
bool update_available(std::optional<std::string> const& installed_tag, std::optional<std::string> const& latest_tag);

struct PalDefenderInstallReportDto {
    std::vector<std::string> installed;
    std::vector<std::string> replaced;
};

struct PalDefenderUninstallReportDto {
    std::vector<std::string> removed;
    std::vector<std::string> skipped;
    bool config_kept { false };
};

void write_backup_info(wire::JsonWriter&, BackupInfoDto const&);
void write_restore_report(wire::JsonWriter&, RestoreReportDto const&);
void write_paldefender_release(wire::JsonWriter&, PalDefenderReleaseDto const&);
/// Every variant also carries `server_loads_plugin`: whether this host's dedicated server can load the plug-in at
/// all, so the window gates the tab on the server's platform rather than its own.
void write_paldefender_status(wire::JsonWriter&, PalDefenderStatusDto const&, bool server_loads_plugin);
void write_paldefender_update(wire::JsonWriter&, PalDefenderUpdateDto const&);
void write_paldefender_install_report(wire::JsonWriter&, PalDefenderInstallReportDto const&);
void write_paldefender_uninstall_report(wire::JsonWriter&, PalDefenderUninstallReportDto const&);

} // namespace hostwarden::types
