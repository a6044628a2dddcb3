#include <hostwarden/commands/catalogue.h>

namespace hostwarden::commands {

using namespace catalogue_detail;

// Server status, the network checks, notifications, folders and settings.
std::vector<CommandDescription> status_command_descriptions()
{
    return {
        task("server_broadcast",
             "Sends `message` to every player on the running server and writes the action to the instance's console.",
             { id_arg, { "message", "string" } }, "null"),
        task("save_world", "Asks the running server to write its world to disk now.", { id_arg }, "null"),
        task("save_file_size", "The size in bytes of the instance's live Level.sav; null when there is none.",
             { id_arg }, "number | null"),
        infallible_task("system_memory_mb", "The machine's total physical memory in MiB; cannot fail.", {}, "number"),
        task("crash_log_path",
             "The absolute path of the newest log that supervision wrote for the instance; null when it never ran.",
             { id_arg }, "string | null"),
        task("instance_set_auto_restart", "Turns the automatic restart after a crash on or off.",
             { id_arg, { "enabled", "boolean" } }, "null"),
        task("firewall_status",
             "Whether the instance's inbound firewall rules exist right now, and whether the host's firewall lets its\n"
             "ports through from the LAN.",
             { id_arg }, "FirewallStatusDto"),
        task("upnp_status",
             "Whether this application holds a UPnP mapping for the instance and when its lease runs out, from the\n"
             "application's own lease record.",
             { id_arg }, "UpnpStatusDto"),
        task("port_listen_check",
             "Whether something on this machine is bound to each of the instance's ports; not a test of reachability\n"
             "from the internet.",
             { id_arg }, "PortListenCheckDto"),
        task("instance_notify_prefs_get", "One instance's Discord event toggles and webhook override.", { id_arg },
             "NotifyPrefsDto"),
        task("instance_notify_prefs_save",
             "Stores the instance's Discord event toggles and webhook override; the notifier follows at once.\n"
             "Answers the preferences as stored.",
             { id_arg, { "prefs", "NotifyPrefsDto" } }, "NotifyPrefsDto"),
        in_place("data_folder_path", "The folder of the application's own data; cannot fail.", {}, "string", false),
        in_place("logs_dir", "The folder of the application's diagnostic log; cannot fail.", {}, "string", false),
        task("path_reveal",
             "Opens `path` in the file manager, the item selected when it is a file; only paths inside the data\n"
             "folder and the install folders.",
             { { "path", "string" } }, "null"),
        task("paldefender_versions", "Every published PalDefender release, newest first.", {},
             "PalDefenderReleaseDto[]"),
        task("paldefender_check_update", "What is installed for the instance against what is published now.",
             { id_arg }, "PalDefenderUpdateDto"),
        infallible_task("settings_catalog",
                        "Every known server setting with its type, default, category, help and range or choices.", {},
                        "CatalogEntryRow[]"),
        task("settings_get", "The instance's live server settings file, its values as raw strings.", { id_arg },
             "SettingsView"),
        task("settings_save", "Applies `changes` after checking them against the settings catalogue.",
             { id_arg, { "changes", "SettingChange[]" } }, "SaveResult"),
        task("instance_set_rss_threshold",
             "Sets the memory watchdog's threshold to `mb` MB, or switches it off when `mb` is null or missing.",
             { id_arg, { "mb", "number | null", true } }, "null"),
        task("appsettings_get", "The current application-wide settings.", {}, "AppSettingsDto"),
        task("appsettings_save",
             "Stores `settings` as the application-wide settings and applies them live; answers them as stored.",
             { { "settings", "AppSettingsDto" } }, "AppSettingsDto"),
        task("eula_accept", "Records that the operator accepted this build's end-user agreement.", {},
             "AppSettingsDto"),
        task("notify_test",
             "Sends a test line through the configured notification channel; answers \"test notification sent\" or\n"
             "\"no notification channel is configured\".",
             {}, "string"),
    };
}

} // namespace hostwarden::commands
