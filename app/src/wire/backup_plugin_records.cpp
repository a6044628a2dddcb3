/*
 * Writes backup, restore and plugin records as JSON objects through a JsonWriter owned by the
 * caller, and holds the rule that tells whether a plugin update is on offer. The writers copy
 * fields as they stand, without recomputing or checking them. The plugin status is the one record
 * whose members depend on its state.
 */
#include <hostwarden/wire/backup_plugin_records.h>

namespace hostwarden::types {

using wire::JsonWriter;

bool update_available(std::optional<std::string> const& installed_tag, std::optional<std::string> const& latest_tag)
{
    // The tags are compared for equality, not order: "v1.2" against "v1.3" gives true, and so does
    // the reverse. If either tag is missing the answer is false, since there is nothing to
    // compare.
    return installed_tag && latest_tag && *installed_tag != *latest_tag;
}

void write_backup_info(JsonWriter& out, BackupInfoDto const& info)
{
    out.begin_object().key("path").string(info.path).key("slug").string(info.slug).key("world_guid").string(info.world_guid);
    out.key("buildid").optional_f64(info.buildid).key("created_utc_ms").f64(info.created_utc_ms).key("file_count").integer(info.file_count);
    out.key("total_bytes").f64(info.total_bytes).key("archive_bytes").f64(info.archive_bytes).end_object();
}

void write_restore_report(JsonWriter& out, RestoreReportDto const& report)
{
    out.begin_object().key("files_verified").integer(report.files_verified).key("world_guid").string(report.world_guid);
    out.key("pre_restore_dir").optional_string(report.pre_restore_dir).key("restored_config_dir").optional_string(report.restored_config_dir);
    out.end_object();
}

void write_paldefender_release(JsonWriter& out, PalDefenderReleaseDto const& release)
{
    out.begin_object().key("tag").string(release.tag).key("installable").boolean(release.installable).end_object();
}

void write_paldefender_status(JsonWriter& out, PalDefenderStatusDto const& status, bool server_loads_plugin)
{
    // The object stays open across the branches, so that the shared member at the end follows
    // whichever status was written.
    out.begin_object();
    if (auto const* installed = std::get_if<paldefender::Installed>(&status))
        out.key("status").string("installed").key("has_config").boolean(installed->has_config);
    else if (auto const* partial = std::get_if<paldefender::Partial>(&status))
        out.key("status").string("partial").key("missing").strings(partial->missing);
    else
        out.key("status").string("not_installed");
    // This fact comes from the caller, not from the status, and is written even when the plugin is
    // not installed.
    out.key("server_loads_plugin").boolean(server_loads_plugin);
    out.end_object();
}

void write_paldefender_update(JsonWriter& out, PalDefenderUpdateDto const& update)
{
    out.begin_object().key("installed").boolean(update.installed).key("installed_tag").optional_string(update.installed_tag);
    // The flag is taken from the record; update_available() is not called here, so whoever fills
    // the record has to set it.
    out.key("latest_tag").optional_string(update.latest_tag).key("update_available").boolean(update.update_available).end_object();
}

void write_paldefender_install_report(JsonWriter& out, PalDefenderInstallReportDto const& report)
{
    out.begin_object().key("installed").strings(report.installed).key("replaced").strings(report.replaced).end_object();
}

void write_paldefender_uninstall_report(JsonWriter& out, PalDefenderUninstallReportDto const& report)
{
    out.begin_object().key("removed").strings(report.removed).key("skipped").strings(report.skipped);
    out.key("config_kept").boolean(report.config_kept).end_object();
}

} // namespace hostwarden::types
