// Taking the plug-in out of a server install, and reading which of its files are present.

#include <ward/core/paldefender/engine.h>

#include <ward/core/paldefender/plugin_layout.h>
#include <ward/rt/log.h>
#include "paldefender/plugin_files.h"

namespace ward::core::paldefender {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view uninstall_log_target = "ward_core::paldefender::uninstall";

// symlink_status looks at the name itself, so a dangling link counts as present and is removed,
// while its destination is left alone. An absent file is reported as skipped and is no error.
CoreErrorOr<void> remove_if_present(fs::path const& path, std::string_view name, UninstallReport& report)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        report.skipped.emplace_back(name);
        return {};
    }
    // remove answers false without an error when the file vanished since the check; that still
    // counts as removed.
    if (!fs::remove(path, ec) && ec)
        return fail(CoreError::io(ec));
    report.removed.emplace_back(name);
    return {};
}

// Runs after the DLL is removed, so that the rename finds the name free. No backup means the
// install displaced no original, and nothing is done.
CoreErrorOr<void> restore_pre_paldefender_backup(fs::path const& path, PluginFileOps const& ops)
{
    auto const backup = fs::path(path.string() + std::string(backup_suffix));
    if (!exists_following_links(backup))
        return {};
    if (auto ec = ops.rename(backup, path))
        return fail(CoreError::io(ec));
    rt::log::info(uninstall_log_target, "restored the file PalDefender replaced when it was installed", { { "path", path.string() }, { "backup", backup.string() } });
    return {};
}

} // namespace

// Follows the plugin_files table and stops at the first failure. There is no journal as in the
// install, so files removed up to then stay removed.
CoreErrorOr<UninstallReport> uninstall_paldefender(fs::path const& install_dir, bool keep_config, PluginFileOps const& ops)
{
    auto const win64 = win64_dir(install_dir);
    UninstallReport report;
    report.config_kept = keep_config;
    for (auto const& file : plugin_files) {
        auto const path = win64 / std::string(file.name);
        switch (file.role) {
        case PluginFileRole::Dll: {
            auto removed = remove_if_present(path, file.name, report);
            if (!removed)
                return fail(std::move(removed).error());
            auto restored = restore_pre_paldefender_backup(path, ops);
            if (!restored)
                return fail(std::move(restored).error());
            break;
        }
        case PluginFileRole::SettingsFile: {
            auto removed = remove_if_present(path, file.name, report);
            if (!removed)
                return fail(std::move(removed).error());
            break;
        }
        case PluginFileRole::SettingsFolder: {
            std::error_code ec;
            // A link in the folder's place is not a directory to symlink_status, so it is skipped
            // and its contents are untouched. keep_config spares this folder only, not the entries
            // with the SettingsFile role.
            if (keep_config || !fs::is_directory(fs::symlink_status(path, ec))) {
                report.skipped.emplace_back(file.name);
                break;
            }
            fs::remove_all(path, ec);
            if (ec)
                return fail(CoreError::io(ec));
            report.removed.emplace_back(file.name);
            break;
        }
        }
    }
    // The record names the DLLs just removed; a later install starts from the server's own files again.
    std::error_code ec;
    // A missing record gives false with no error, so an install without one still uninstalls.
    if (!fs::remove(win64 / std::string(install_record_name), ec) && ec)
        return fail(CoreError::io(ec));
    return report;
}

// Judges by presence alone, not by digest. Partial names the DLL that is missing: with d3d9_dll
// there and paldefender_dll absent, it carries paldefender_dll.
Status paldefender_status_of(fs::path const& install_dir)
{
    auto const win64 = win64_dir(install_dir);
    bool const d3d9 = exists_following_links(win64 / std::string(d3d9_dll));
    bool const plugin = exists_following_links(win64 / std::string(paldefender_dll));
    if (d3d9 && plugin)
        return status::Installed { exists_following_links(win64 / std::string(config_folder) / std::string(config_file)) };
    if (!d3d9 && !plugin)
        return status::NotInstalled {};
    return status::Partial { { std::string(d3d9 ? paldefender_dll : d3d9_dll) } };
}

} // namespace ward::core::paldefender
