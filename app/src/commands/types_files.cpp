// The server settings editor, the co-op save wizard and migration, backups, and the PalDefender page.

#include <hostwarden/commands/type_registry.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

// Describes to the type registry what the settings editor, the co-op save wizard, the backup view
// and the PalDefender page exchange with the back end. The one function adds records, string
// unions and a tagged union, which refer to each other by name. typescript_types later walks the
// registry twice, first for the type declarations and then for the table of JSON shapes, so a
// change to a member here alters both outputs. This constant keeps one wording for a member that
// several variants repeat.
constexpr std::string_view loads_plugin_doc = "Whether this host's dedicated server can load the plug-in at all.";

} // namespace

void add_server_file_types(TypeRegistry& registry)
{
    // A list that may be null is written as string[] | null: the null stands for the whole choices
    // list, not for its elements. A double holds whole numbers exactly up to 9007199254740992, so
    // a build id below that survives the trip unchanged.
    registry.add(record("CatalogEntryRow", types_module,
        "One setting of the built-in catalog, as typed rows; since_buildid is a double where the catalog holds a 64-bit build id.",
        {
            member("key", text()),
            member("value_type", named("SettingValueType")),
            member("default", text(), "The shipped default as INI text: a quoted string keeps its quotes."),
            member("category", text()),
            member("help", text()),
            member("range", or_null(named("SettingRange"))),
            member("choices", or_null(list_of(text()))),
            member("verified", boolean()),
            member("since_buildid", f64()),
        }));
    // The names are written in this order as 'bool' | 'int' | 'float' | 'string' | 'tuple', and
    // the value_type member above refers to the union by its name.
    registry.add(string_union("SettingValueType", types_module, "The kind of a setting's value.", { "bool", "int", "float", "string", "tuple" }));
    registry.add(record("SettingRange", types_module, "A numeric range; a missing bound is null.", { member("min", f64()), member("max", f64()) }));
    // The type text is built from the name given to named() without looking it up, so
    // "SettingEntry" must match the record's name letter for letter.
    registry.add(record("SettingsView", types_module, "The answer of settings_get: the live settings file as raw strings.",
        {
            member("entries", list_of(named("SettingEntry"))),
            member("server_running", boolean(), "True while the instance is starting, running or stopping."),
        }));
    registry.add(record("SettingEntry", types_module, "One settings entry as settings_get reports it; the admin password reads \"<redacted>\".",
        { member("key", text()), member("value", text()), member("known", boolean()) }));
    // It has no known flag, unlike SettingEntry, and the value travels as text even for a number
    // or a boolean: a limit of 32 is sent as "32".
    registry.add(record("SettingChange", types_module, "One change of settings_save; the value is always text, whatever the setting's kind.",
        { member("key", text()), member("value", text()) }));
    // The first two lists run in parallel, so violation_keys[2] belongs to violations[2] and both
    // must have the same length. A non-empty violations list does not by itself mean that the save
    // was refused, because informational sentences are in it too.
    registry.add(record("SaveResult", types_module, "The answer of settings_save.",
        {
            member("violations", list_of(text()), "Blocking and informational sentences; read applied to know whether anything was written."),
            member("violation_keys", list_of(text()), "The settings key each violation is about, in the same order; \"\" for a sentence about no one key."),
            member("applied", boolean()),
            member("applies_on_restart", boolean()),
        }));
    // A null stop_reason means that the scan was not cut short; with "time_budget", for example,
    // saves holds what was found until then, and an empty list does not prove that there are no
    // worlds.
    registry.add(record("CoopSaveDiscoveryDto", types_module,
        "One bounded page of found co-op saves; a non-null stop_reason means saves is an honest partial result.",
        {
            member("saves", list_of(named("CoopSaveDto"))),
            member("stop_reason", or_null(named("CoopSaveDiscoveryStopReasonDto"))),
            member("candidates_scanned", integer()),
            member("bytes_scanned", f64()),
        }));
    registry.add(string_union("CoopSaveDiscoveryStopReasonDto", types_module, "Why a discovery stopped early.",
        { "cancelled", "time_budget", "candidate_budget", "byte_budget" }));
    registry.add(record("CoopSaveDto", types_module, "One co-op world on this machine; modified_ms is 0.0 for a time before the Unix epoch.",
        { member("path", text()), member("world_guid", text()), member("world_name", or_null(text())), member("modified_ms", f64()),
            member("size_bytes", f64()) }));
    // The plan and the report below share world_guid and host_guid_issue, so a page can show the
    // warning both before and after the migration.
    registry.add(record("MigrationPlanDto", types_module, "What migrating a co-op world into the instance would do.",
        {
            member("source_dir", text()),
            member("target_dir", text()),
            member("world_guid", text()),
            member("host_guid_issue", boolean()),
            member("target_exists", boolean()),
            member("file_count", integer()),
            member("required_bytes", f64()),
            member("actions", list_of(text())),
        }));
    registry.add(record("MigrationReportDto", types_module,
        "What a migration did; host_guid_issue and guidance are the cue to show the manual host repair before anyone logs in.",
        {
            member("files_copied", integer()),
            member("world_guid", text()),
            member("host_guid_issue", boolean()),
            member("guidance", or_null(text())),
            member("worldoption_removed", boolean()),
            member("pre_backup", or_null(text())),
            member("game_user_settings_created", boolean()),
        }));
    // Integers and doubles both become number in the generated text, so the choice between
    // integer() and f64() cannot be seen in the TypeScript declaration.
    registry.add(record("BackupInfoDto", types_module, "One backup archive; the build id, time and byte counts are doubles.",
        {
            member("path", text()),
            member("slug", text()),
            member("world_guid", text()),
            member("buildid", f64()),
            member("created_utc_ms", f64()),
            member("file_count", integer()),
            member("total_bytes", f64()),
            member("archive_bytes", f64()),
        }));
    registry.add(record("RestoreReportDto", types_module, "What a restore put in place, and where the replaced world was kept.",
        { member("files_verified", integer()), member("world_guid", text()), member("pre_restore_dir", or_null(text())),
            member("restored_config_dir", or_null(text())) }));
    registry.add(record("PalDefenderReleaseDto", types_module, "One PalDefender release, newest first.",
        {
            member("tag", text(), "What the version picker shows."),
            member("installable", boolean(), "Whether the release publishes an archive the install commands can install."),
        }));
    // The server_loads_plugin member is repeated in all three variants, so the front end can read
    // it before it looks at status. The members has_config and missing can be read only after
    // status has been narrowed to "installed" or "partial".
    registry.add(tagged_union("PalDefenderStatusDto", types_module, "The plug-in's state in one instance, tagged by \"status\" in snake case.", "status",
        {
            variant("not_installed", { member("server_loads_plugin", boolean(), loads_plugin_doc) }),
            variant("installed", { member("has_config", boolean()), member("server_loads_plugin", boolean(), loads_plugin_doc) }),
            variant("partial", { member("missing", list_of(text())), member("server_loads_plugin", boolean(), loads_plugin_doc) }),
        }));
    // A false update_available covers two cases: equal tags, and a tag that is not known. Readers
    // must look at the tags for null before they report that the plug-in is up to date.
    registry.add(record("PalDefenderUpdateDto", types_module,
        "Installed against published; installed_tag is null when the installed version cannot be known, so installed and up to date stay apart.",
        {
            member("installed", boolean()),
            member("installed_tag", or_null(text())),
            member("latest_tag", or_null(text())),
            member("update_available", boolean(), "True only when both tags are known and differ."),
        }));
    registry.add(record("PalDefenderInstallReportDto", types_module, "The files an install wrote and those it replaced.",
        { member("installed", list_of(text())), member("replaced", list_of(text())) }));
    registry.add(record("PalDefenderUninstallReportDto", types_module, "The files a removal took away and left, and whether the configuration was kept.",
        { member("removed", list_of(text())), member("skipped", list_of(text())), member("config_kept", boolean()) }));
}

} // namespace hostwarden::commands
