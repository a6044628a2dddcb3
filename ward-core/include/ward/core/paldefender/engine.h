#pragma once

// The engine that puts the PalDefender plug-in into a server install and takes it out again, and tells which of
// its files are present. It works on files only: whether an install may run, and where the archive came from, are
// the callers' business. An install either puts both DLLs in place or restores every file it touched; a file the
// DLLs replace is kept as its ".pre-paldefender.bak" backup, which an uninstall puts back. Every call blocks: run
// it on the blocking pool.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>
#include <ward/core/error/core_error.h>

namespace ward::core::paldefender {

/// What an install wrote: always "d3d9.dll" then "PalDefender.dll", and those of the two that replaced a file.
struct InstallReport {
    std::vector<std::string> installed;
    std::vector<std::string> replaced;
};

struct UninstallReport {
    std::vector<std::string> removed;
    std::vector<std::string> skipped;
    bool config_kept { false };
};

namespace status {
struct NotInstalled { };
struct Installed {
    bool has_config { false };
};
struct Partial {
    std::vector<std::string> missing;
};
} // namespace status

/// The plug-in's state on disk.
using Status = std::variant<status::NotInstalled, status::Installed, status::Partial>;

/// The renames of the engine, replaceable by tests to inject failures. A rename never replaces its target.
struct PluginFileOps {
    std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)> rename;
};

/// The real file operations.
PluginFileOps real_plugin_file_ops();

/// Installs both DLLs from the archive open on `archive_fd` (borrowed: the engine reads a duplicate of it),
/// naming it `archive_label` in its messages. On failure every file touched is back as it was.
CoreErrorOr<InstallReport> install_paldefender(int archive_fd, std::string_view archive_label, std::filesystem::path const& install_dir,
                                               PluginFileOps const& ops = real_plugin_file_ops());

/// Removes the DLLs (putting their backups back), the settings file and, unless `keep_config`, the settings
/// folder. The first failure ends it; the steps before it stay done.
CoreErrorOr<UninstallReport> uninstall_paldefender(std::filesystem::path const& install_dir, bool keep_config,
                                                   PluginFileOps const& ops = real_plugin_file_ops());

/// Which DLLs are present; unreadable files count as absent. Never fails.
Status paldefender_status_of(std::filesystem::path const& install_dir);

} // namespace ward::core::paldefender
