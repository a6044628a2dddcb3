#include <hostwarden/commands/catalogue.h>

namespace hostwarden::commands {

using namespace catalogue_detail;

// Backups, schedules, metrics, live events, migration, the plug-in, exit and the application's own update.
std::vector<CommandDescription> operation_command_descriptions()
{
    return {
        task("backups_list", "Every readable backup archive of the instance, oldest first.", { id_arg },
             "BackupInfoDto[]"),
        task("backup_now",
             "Backs the instance up now (a running server saves first) and rotates old archives; answers the new one.",
             { id_arg }, "BackupInfoDto"),
        task("backup_restore",
             "Restores the archive at `zipPath` over the instance's world; refused unless the instance is stopped.",
             { id_arg, { "zipPath", "string" } }, "RestoreReportDto"),
        in_place("schedule_get", "The instance's scheduled maintenance tasks.", { id_arg }, "ScheduledTaskDto[]", true),
        task("schedule_save", "Replaces the instance's schedule with `entries`.",
             { id_arg, { "entries", "ScheduledTaskDto[]" } }, "ScheduleSaveResult"),
        task("schedule_run_now", "Fires the scheduled task `taskId` at once, enabled or not.",
             { id_arg, { "taskId", "string" } }, "null"),
        task("metrics_query_range",
             "The instance's metrics history from `fromMs` to `toMs` (now when null), in at most `maxPoints` points.",
             { id_arg, { "fromMs", "number" }, { "toMs", "number | null", true }, { "maxPoints", "number" } },
             "MetricPointDto[]"),
        in_place("events_subscribe",
                 "Subscribes `channel` to the batched live event stream, replacing the previous subscription; answers\n"
                 "the subscription's id.",
                 { { "channel", "Channel<UiEvent[]>" } }, "number", false),
        in_place("events_unsubscribe", "Stops the forwarder of one `events_subscribe`.", { { "subscription", "number" } },
                 "null", false),
        task("coop_saves_discover",
             "One bounded page of the co-op saves under `root` (else $LOCALAPPDATA/Pal/Saved/SaveGames), most recently\n"
             "played first.",
             { { "requestId", "string" }, { "root", "string | null", true } }, "CoopSaveDiscoveryDto"),
        in_place("coop_saves_cancel",
                 "Stops the discovery whose `requestId` matches; an invalid id is ignored, an early cancel remembered.",
                 { { "requestId", "string" } }, "null", false),
        task("migration_preflight",
             "Proves that the co-op world in `sourceDir` can be migrated into the instance and lists every action.",
             { id_arg, { "sourceDir", "string" } }, "MigrationPlanDto"),
        task("migration_execute",
             "Migrates the co-op world in `sourceDir` into the instance's world; refused unless it is stopped.",
             { id_arg, { "sourceDir", "string" } }, "MigrationReportDto"),
        task("worldoption_status", "The path of a WorldOption.sav in the instance's live world, or null.", { id_arg },
             "string | null"),
        task("worldoption_repair",
             "Backs up and removes the live WorldOption.sav; answers the backup's path. Refused unless stopped.",
             { id_arg }, "string"),
        task("paldefender_status", "PalDefender's install state for the instance, read from the files.", { id_arg },
             "PalDefenderStatusDto"),
        task("paldefender_install_from_zip",
             "Installs PalDefender for the instance from the archive at `zipPath`; refused unless it is stopped.",
             { id_arg, { "zipPath", "string" } }, "PalDefenderInstallReportDto"),
        task("paldefender_install_latest",
             "Downloads the latest PalDefender release from its author's repository and installs it.", { id_arg },
             "PalDefenderInstallReportDto"),
        task("paldefender_uninstall",
             "Removes PalDefender from the instance, keeping its configuration when `keepConfig` is true.",
             { id_arg, { "keepConfig", "boolean" } }, "PalDefenderUninstallReportDto"),
        in_place("app_exit_ack", "The window confirms that it shows the close dialog; answers whether it applied.", {},
                 "boolean", false),
        in_place("app_exit_cancel", "The operator declined to close; a later close asks again.", {}, "boolean", false),
        task("app_shutdown",
             "The operator confirmed closing: every server is brought down gracefully, then the application closes.\n"
             "False when a shutdown was already committed.",
             {}, "boolean"),
        task("app_close_keep_running",
             "The operator confirmed closing and leaves every server running; false when a shutdown was already\n"
             "committed.",
             {}, "boolean"),
        infallible_task("app_update_install_status", "The state of the application's own update install.", {},
                        "UpdateInstallStatusDto"),
        task("app_update_check", "Checks the update channel for a newer build.", {}, "UpdateCheckDto"),
        task("app_update_install",
             "Installs the newest build of the channel: check, download, verify, drain every server, run the installer.",
             {}, "null"),
        in_place("app_update_cancel",
                 "Abandons an update that has not touched a server yet; answers whether there was one to cancel.", {},
                 "boolean", false),
    };
}

} // namespace hostwarden::commands
