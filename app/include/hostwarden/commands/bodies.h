#pragma once
// The command bodies over the application state, by area; each reads its arguments through `Invocation` and the
// shared objects from the state map, and answers records as their writers write them.

#include <hostwarden/commands/command_list.h>

namespace hostwarden::commands {

/// `appsettings_get`, `appsettings_save`, `eula_accept`.
std::vector<CommandBody> settings_bodies();
/// `data_folder_path`, `logs_dir`, `path_reveal`.
std::vector<CommandBody> folder_bodies();
/// `schedule_get`, `schedule_save`, `schedule_run_now`.
std::vector<CommandBody> schedule_bodies();
/// `instances_list`.
std::vector<CommandBody> instance_list_bodies();
/// `instance_start`, `instance_stop`, `instance_force_stop`, `instance_restart`.
std::vector<CommandBody> instance_lifecycle_bodies();
/// `instance_stop_in`, `instance_stop_cancel`.
std::vector<CommandBody> instance_stop_timer_bodies();
/// `instance_set_rss_threshold`, `instance_set_auto_restart`, `instance_set_update_policy`.
std::vector<CommandBody> instance_tuning_bodies();
/// `crash_log_path`, `system_memory_mb`, `save_file_size`.
std::vector<CommandBody> instance_info_bodies();
/// `metrics_query_range`.
std::vector<CommandBody> metrics_bodies();

/// `install_root_free_space`, `instance_install`.
std::vector<CommandBody> instance_install_bodies();
/// `instance_create`.
std::vector<CommandBody> instance_create_bodies();
/// `instance_import`.
std::vector<CommandBody> instance_import_bodies();
/// `instance_update`, `instance_update_now`, `update_all`, `update_check_now`, `instance_verify`.
std::vector<CommandBody> instance_update_bodies();
/// `instance_delete`.
std::vector<CommandBody> instance_delete_bodies();

/// `events_subscribe`, `events_unsubscribe`.
std::vector<CommandBody> event_bodies();

/// `backups_list`, `backup_now`.
std::vector<CommandBody> backup_bodies();

/// `backup_restore`.
std::vector<CommandBody> restore_bodies();

/// `settings_catalog`, `settings_get`, `settings_save`.
std::vector<CommandBody> settings_editor_bodies();
/// `migration_preflight`, `migration_execute`.
std::vector<CommandBody> migration_bodies();
/// `worldoption_status`, `worldoption_repair`.
std::vector<CommandBody> worldoption_bodies();
/// `coop_saves_discover`, `coop_saves_cancel`.
std::vector<CommandBody> coop_discovery_bodies();
/// `players_list`, `player_kick`.
std::vector<CommandBody> player_roster_bodies();
/// `player_ban`, `player_unban`, `bans_list`.
std::vector<CommandBody> player_ban_bodies();
/// `server_broadcast`, `save_world`, `instance_game_version`.
std::vector<CommandBody> player_server_bodies();
/// `app_exit_ack`, `app_exit_cancel`, `app_shutdown`, `app_close_keep_running`.
std::vector<CommandBody> exit_bodies();
/// `app_update_install_status`, `app_update_check`, `app_update_install`, `app_update_cancel`.
std::vector<CommandBody> app_update_bodies();
/// `firewall_apply`, `firewall_remove`, `firewall_status`.
std::vector<CommandBody> firewall_bodies();
/// `upnp_map`, `upnp_unmap`, `upnp_status`.
std::vector<CommandBody> upnp_bodies();
/// `port_listen_check`.
std::vector<CommandBody> port_check_bodies();

/// `paldefender_status`, `paldefender_uninstall`, `paldefender_install_from_zip`.
std::vector<CommandBody> paldefender_file_bodies();
/// `paldefender_versions`, `paldefender_check_update`, `paldefender_install_latest`.
std::vector<CommandBody> paldefender_release_bodies();

} // namespace hostwarden::commands
