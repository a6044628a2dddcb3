// Generated from the command catalogue (target hostwarden_bindings). Do not edit.
import { type Channel, invoke, wrapResult, type Result } from './bridge';
import type {
  AppSettingsDto,
  BackupInfoDto,
  BanRow,
  CatalogEntryRow,
  CoopSaveDiscoveryDto,
  CreateInstanceReq,
  FirewallStatusDto,
  ImportInstanceReq,
  ImportReportDto,
  InstanceRow,
  MetricPointDto,
  MigrationPlanDto,
  MigrationReportDto,
  NotifyPrefsDto,
  PalDefenderInstallReportDto,
  PalDefenderReleaseDto,
  PalDefenderStatusDto,
  PalDefenderUninstallReportDto,
  PalDefenderUpdateDto,
  PlayerRow,
  PortListenCheckDto,
  RestoreReportDto,
  SaveResult,
  ScheduleSaveResult,
  ScheduledTaskDto,
  SettingChange,
  SettingsView,
  Spec,
  UiEvent,
  UpdateCheckDto,
  UpdateInstallStatusDto,
  UpdatePolicyDto,
  UpnpStatusDto,
} from './types.gen';

export const commands = {
  /** The version of the running build as text; cannot fail. */
  appVersion: (): Promise<string> => invoke<string>('app_version'),
  /**
   * One row per managed instance: its definition, current state, LAN address and installed build id.
   * The address is resolved once per call; build ids come from each install's own app manifest.
   */
  instancesList: (): Promise<Result<InstanceRow[]>> => wrapResult(invoke<InstanceRow[]>('instances_list')),
  /**
   * Creates an instance from `req` and starts installing it; answers the new instance's definition.
   * Refused before anything is written when the install's volume has too little free space.
   */
  instanceCreate: (req: CreateInstanceReq): Promise<Result<Spec>> => wrapResult(invoke<Spec>('instance_create', { req })),
  /**
   * Free bytes on the volume that would hold the server named `name` under `root`; null when they cannot
   * be measured, never a failure.
   */
  installRootFreeSpace: (root: string, name: string): Promise<Result<number | null>> => wrapResult(invoke<number | null>('install_root_free_space', { root, name })),
  /**
   * Launches the server and waits until its REST interface answers. Applies the firewall rules first when
   * `auto_firewall` is on; a firewall failure is one console line, never a failed start.
   */
  instanceStart: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('instance_start', { id })),
  /** Stops the server gracefully: announces, saves the world, asks it to shut down and waits for the exit. */
  instanceStop: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('instance_stop', { id })),
  /**
   * Arms a graceful stop `secs` seconds from now (60 to 86400) with warnings to the players; `message` is
   * appended to every warning, a blank one is none; `announce` false silences the warnings but not the final
   * shutdown notice. Refused when the server is not running.
   */
  instanceStopIn: (id: string, secs: number, message: string | null, announce: boolean): Promise<Result<null>> => wrapResult(invoke<null>('instance_stop_in', { id, secs, message, announce })),
  /** Calls off an armed stop; answers whether there was one. */
  instanceStopCancel: (id: string): Promise<Result<boolean>> => wrapResult(invoke<boolean>('instance_stop_cancel', { id })),
  /** Kills the server's process tree at once, without saving. */
  instanceForceStop: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('instance_force_stop', { id })),
  /**
   * A graceful stop followed by a start; answers whether a restart happened (false when the instance was not
   * running or another command took precedence).
   */
  instanceRestart: (id: string): Promise<Result<boolean>> => wrapResult(invoke<boolean>('instance_restart', { id })),
  /**
   * Runs the update pipeline only when the depot offers a newer build, relaunching a running server after it;
   * answers false, having done nothing, when the instance is current.
   */
  instanceUpdate: (id: string): Promise<Result<boolean>> => wrapResult(invoke<boolean>('instance_update', { id })),
  /**
   * Runs the SteamCMD install again for an instance that is not installed or broken; answers once the install
   * is handed to the instance, progress following on the event stream.
   */
  instanceInstall: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('instance_install', { id })),
  /**
   * Stops the instance, ends its supervision and moves its profile to the trash; the install folder and its
   * saves stay on disk. Then clears its firewall rules, preferences, bans, metrics and port mapping.
   */
  instanceDelete: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('instance_delete', { id })),
  /** The Update action of an update notice, whatever the update policy; the same as `instance_update`. */
  instanceUpdateNow: (id: string): Promise<Result<boolean>> => wrapResult(invoke<boolean>('instance_update_now', { id })),
  /** Runs SteamCMD's validate pass over the install, repairing every file that fails its checksum. */
  instanceVerify: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('instance_verify', { id })),
  /** Stores a new update policy in the instance's profile. */
  instanceSetUpdatePolicy: (id: string, policy: UpdatePolicyDto): Promise<Result<null>> => wrapResult(invoke<null>('instance_set_update_policy', { id, policy })),
  /** Adopts an existing server install in place as a managed instance; answers the import's report. */
  instanceImport: (req: ImportInstanceReq): Promise<Result<ImportReportDto>> => wrapResult(invoke<ImportReportDto>('instance_import', { req })),
  /**
   * Checks every instance for a newer remote build and puts an update notice on the event stream for each
   * one behind; dispatches nothing.
   */
  updateCheckNow: (): Promise<Result<null>> => wrapResult(invoke<null>('update_check_now')),
  /**
   * Dispatches the update pipeline for every instance that is behind and answers the ids dispatched, in list
   * order; busy or unupdatable instances are skipped.
   */
  updateAll: (): Promise<Result<string[]>> => wrapResult(invoke<string[]>('update_all')),
  /** Creates, or creates again, the inbound rules for the instance's game and query ports. */
  firewallApply: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('firewall_apply', { id })),
  /** Removes the instance's inbound firewall rules, if there are any. */
  firewallRemove: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('firewall_remove', { id })),
  /** Maps the instance's game and query ports on the first UPnP router found, with a lease of 4 hours. */
  upnpMap: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('upnp_map', { id })),
  /** Removes the instance's UPnP port mappings, if there are any. */
  upnpUnmap: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('upnp_unmap', { id })),
  /** The players connected to the running server now. */
  playersList: (id: string): Promise<Result<PlayerRow[]>> => wrapResult(invoke<PlayerRow[]>('players_list', { id })),
  /** The game build that the running server reports, e.g. "v0.6.3.90259". */
  instanceGameVersion: (id: string): Promise<Result<string>> => wrapResult(invoke<string>('instance_game_version', { id })),
  /** Kicks the player `userid` from the running server with `message` as the reason. */
  playerKick: (id: string, userid: string, message: string): Promise<Result<null>> => wrapResult(invoke<null>('player_kick', { id, userid, message })),
  /** Bans the player `userid` on the running server with `message` as the reason and records the ban. */
  playerBan: (id: string, userid: string, message: string): Promise<Result<null>> => wrapResult(invoke<null>('player_ban', { id, userid, message })),
  /** Lifts the ban of `userid` on the server and forgets the recorded ban. */
  playerUnban: (id: string, userid: string): Promise<Result<null>> => wrapResult(invoke<null>('player_unban', { id, userid })),
  /** Every ban recorded for the instance, most recent first. */
  bansList: (id: string): Promise<Result<BanRow[]>> => wrapResult(invoke<BanRow[]>('bans_list', { id })),
  /** Sends `message` to every player on the running server and writes the action to the instance's console. */
  serverBroadcast: (id: string, message: string): Promise<Result<null>> => wrapResult(invoke<null>('server_broadcast', { id, message })),
  /** Asks the running server to write its world to disk now. */
  saveWorld: (id: string): Promise<Result<null>> => wrapResult(invoke<null>('save_world', { id })),
  /** The size in bytes of the instance's live Level.sav; null when there is none. */
  saveFileSize: (id: string): Promise<Result<number | null>> => wrapResult(invoke<number | null>('save_file_size', { id })),
  /** The machine's total physical memory in MiB; cannot fail. */
  systemMemoryMb: (): Promise<number> => invoke<number>('system_memory_mb'),
  /** The absolute path of the newest log that supervision wrote for the instance; null when it never ran. */
  crashLogPath: (id: string): Promise<Result<string | null>> => wrapResult(invoke<string | null>('crash_log_path', { id })),
  /** Turns the automatic restart after a crash on or off. */
  instanceSetAutoRestart: (id: string, enabled: boolean): Promise<Result<null>> => wrapResult(invoke<null>('instance_set_auto_restart', { id, enabled })),
  /**
   * Whether the instance's inbound firewall rules exist right now, and whether the host's firewall lets its
   * ports through from the LAN.
   */
  firewallStatus: (id: string): Promise<Result<FirewallStatusDto>> => wrapResult(invoke<FirewallStatusDto>('firewall_status', { id })),
  /**
   * Whether this application holds a UPnP mapping for the instance and when its lease runs out, from the
   * application's own lease record.
   */
  upnpStatus: (id: string): Promise<Result<UpnpStatusDto>> => wrapResult(invoke<UpnpStatusDto>('upnp_status', { id })),
  /**
   * Whether something on this machine is bound to each of the instance's ports; not a test of reachability
   * from the internet.
   */
  portListenCheck: (id: string): Promise<Result<PortListenCheckDto>> => wrapResult(invoke<PortListenCheckDto>('port_listen_check', { id })),
  /** One instance's Discord event toggles and webhook override. */
  instanceNotifyPrefsGet: (id: string): Promise<Result<NotifyPrefsDto>> => wrapResult(invoke<NotifyPrefsDto>('instance_notify_prefs_get', { id })),
  /**
   * Stores the instance's Discord event toggles and webhook override; the notifier follows at once.
   * Answers the preferences as stored.
   */
  instanceNotifyPrefsSave: (id: string, prefs: NotifyPrefsDto): Promise<Result<NotifyPrefsDto>> => wrapResult(invoke<NotifyPrefsDto>('instance_notify_prefs_save', { id, prefs })),
  /** The folder of the application's own data; cannot fail. */
  dataFolderPath: (): Promise<string> => invoke<string>('data_folder_path'),
  /** The folder of the application's diagnostic log; cannot fail. */
  logsDir: (): Promise<string> => invoke<string>('logs_dir'),
  /**
   * Opens `path` in the file manager, the item selected when it is a file; only paths inside the data
   * folder and the install folders.
   */
  pathReveal: (path: string): Promise<Result<null>> => wrapResult(invoke<null>('path_reveal', { path })),
  /** Every published PalDefender release, newest first. */
  paldefenderVersions: (): Promise<Result<PalDefenderReleaseDto[]>> => wrapResult(invoke<PalDefenderReleaseDto[]>('paldefender_versions')),
  /** What is installed for the instance against what is published now. */
  paldefenderCheckUpdate: (id: string): Promise<Result<PalDefenderUpdateDto>> => wrapResult(invoke<PalDefenderUpdateDto>('paldefender_check_update', { id })),
  /** Every known server setting with its type, default, category, help and range or choices. */
  settingsCatalog: (): Promise<CatalogEntryRow[]> => invoke<CatalogEntryRow[]>('settings_catalog'),
  /** The instance's live server settings file, its values as raw strings. */
  settingsGet: (id: string): Promise<Result<SettingsView>> => wrapResult(invoke<SettingsView>('settings_get', { id })),
  /** Applies `changes` after checking them against the settings catalogue. */
  settingsSave: (id: string, changes: SettingChange[]): Promise<Result<SaveResult>> => wrapResult(invoke<SaveResult>('settings_save', { id, changes })),
  /** Sets the memory watchdog's threshold to `mb` MB, or switches it off when `mb` is null or missing. */
  instanceSetRssThreshold: (id: string, mb?: number | null): Promise<Result<null>> => wrapResult(invoke<null>('instance_set_rss_threshold', { id, mb })),
  /** The current application-wide settings. */
  appsettingsGet: (): Promise<Result<AppSettingsDto>> => wrapResult(invoke<AppSettingsDto>('appsettings_get')),
  /** Stores `settings` as the application-wide settings and applies them live; answers them as stored. */
  appsettingsSave: (settings: AppSettingsDto): Promise<Result<AppSettingsDto>> => wrapResult(invoke<AppSettingsDto>('appsettings_save', { settings })),
  /** Records that the operator accepted this build's end-user agreement. */
  eulaAccept: (): Promise<Result<AppSettingsDto>> => wrapResult(invoke<AppSettingsDto>('eula_accept')),
  /**
   * Sends a test line through the configured notification channel; answers "test notification sent" or
   * "no notification channel is configured".
   */
  notifyTest: (): Promise<Result<string>> => wrapResult(invoke<string>('notify_test')),
  /** Every readable backup archive of the instance, oldest first. */
  backupsList: (id: string): Promise<Result<BackupInfoDto[]>> => wrapResult(invoke<BackupInfoDto[]>('backups_list', { id })),
  /** Backs the instance up now (a running server saves first) and rotates old archives; answers the new one. */
  backupNow: (id: string): Promise<Result<BackupInfoDto>> => wrapResult(invoke<BackupInfoDto>('backup_now', { id })),
  /** Restores the archive at `zipPath` over the instance's world; refused unless the instance is stopped. */
  backupRestore: (id: string, zipPath: string): Promise<Result<RestoreReportDto>> => wrapResult(invoke<RestoreReportDto>('backup_restore', { id, zipPath })),
  /** The instance's scheduled maintenance tasks. */
  scheduleGet: (id: string): Promise<Result<ScheduledTaskDto[]>> => wrapResult(invoke<ScheduledTaskDto[]>('schedule_get', { id })),
  /** Replaces the instance's schedule with `entries`. */
  scheduleSave: (id: string, entries: ScheduledTaskDto[]): Promise<Result<ScheduleSaveResult>> => wrapResult(invoke<ScheduleSaveResult>('schedule_save', { id, entries })),
  /** Fires the scheduled task `taskId` at once, enabled or not. */
  scheduleRunNow: (id: string, taskId: string): Promise<Result<null>> => wrapResult(invoke<null>('schedule_run_now', { id, taskId })),
  /** The instance's metrics history from `fromMs` to `toMs` (now when null), in at most `maxPoints` points. */
  metricsQueryRange: (id: string, fromMs: number, toMs: number | null, maxPoints: number): Promise<Result<MetricPointDto[]>> => wrapResult(invoke<MetricPointDto[]>('metrics_query_range', { id, fromMs, toMs, maxPoints })),
  /**
   * Subscribes `channel` to the batched live event stream, replacing the previous subscription; answers
   * the subscription's id.
   */
  eventsSubscribe: (channel: Channel<UiEvent[]>): Promise<number> => invoke<number>('events_subscribe', { channel }),
  /** Stops the forwarder of one `events_subscribe`. */
  eventsUnsubscribe: (subscription: number): Promise<null> => invoke<null>('events_unsubscribe', { subscription }),
  /**
   * One bounded page of the co-op saves under `root` (else $LOCALAPPDATA/Pal/Saved/SaveGames), most recently
   * played first.
   */
  coopSavesDiscover: (requestId: string, root?: string | null): Promise<Result<CoopSaveDiscoveryDto>> => wrapResult(invoke<CoopSaveDiscoveryDto>('coop_saves_discover', { requestId, root })),
  /** Stops the discovery whose `requestId` matches; an invalid id is ignored, an early cancel remembered. */
  coopSavesCancel: (requestId: string): Promise<null> => invoke<null>('coop_saves_cancel', { requestId }),
  /** Proves that the co-op world in `sourceDir` can be migrated into the instance and lists every action. */
  migrationPreflight: (id: string, sourceDir: string): Promise<Result<MigrationPlanDto>> => wrapResult(invoke<MigrationPlanDto>('migration_preflight', { id, sourceDir })),
  /** Migrates the co-op world in `sourceDir` into the instance's world; refused unless it is stopped. */
  migrationExecute: (id: string, sourceDir: string): Promise<Result<MigrationReportDto>> => wrapResult(invoke<MigrationReportDto>('migration_execute', { id, sourceDir })),
  /** The path of a WorldOption.sav in the instance's live world, or null. */
  worldoptionStatus: (id: string): Promise<Result<string | null>> => wrapResult(invoke<string | null>('worldoption_status', { id })),
  /** Backs up and removes the live WorldOption.sav; answers the backup's path. Refused unless stopped. */
  worldoptionRepair: (id: string): Promise<Result<string>> => wrapResult(invoke<string>('worldoption_repair', { id })),
  /** PalDefender's install state for the instance, read from the files. */
  paldefenderStatus: (id: string): Promise<Result<PalDefenderStatusDto>> => wrapResult(invoke<PalDefenderStatusDto>('paldefender_status', { id })),
  /** Installs PalDefender for the instance from the archive at `zipPath`; refused unless it is stopped. */
  paldefenderInstallFromZip: (id: string, zipPath: string): Promise<Result<PalDefenderInstallReportDto>> => wrapResult(invoke<PalDefenderInstallReportDto>('paldefender_install_from_zip', { id, zipPath })),
  /** Downloads the latest PalDefender release from its author's repository and installs it. */
  paldefenderInstallLatest: (id: string): Promise<Result<PalDefenderInstallReportDto>> => wrapResult(invoke<PalDefenderInstallReportDto>('paldefender_install_latest', { id })),
  /** Removes PalDefender from the instance, keeping its configuration when `keepConfig` is true. */
  paldefenderUninstall: (id: string, keepConfig: boolean): Promise<Result<PalDefenderUninstallReportDto>> => wrapResult(invoke<PalDefenderUninstallReportDto>('paldefender_uninstall', { id, keepConfig })),
  /** The window confirms that it shows the close dialog; answers whether it applied. */
  appExitAck: (): Promise<boolean> => invoke<boolean>('app_exit_ack'),
  /** The operator declined to close; a later close asks again. */
  appExitCancel: (): Promise<boolean> => invoke<boolean>('app_exit_cancel'),
  /**
   * The operator confirmed closing: every server is brought down gracefully, then the application closes.
   * False when a shutdown was already committed.
   */
  appShutdown: (): Promise<Result<boolean>> => wrapResult(invoke<boolean>('app_shutdown')),
  /**
   * The operator confirmed closing and leaves every server running; false when a shutdown was already
   * committed.
   */
  appCloseKeepRunning: (): Promise<Result<boolean>> => wrapResult(invoke<boolean>('app_close_keep_running')),
  /** The state of the application's own update install. */
  appUpdateInstallStatus: (): Promise<UpdateInstallStatusDto> => invoke<UpdateInstallStatusDto>('app_update_install_status'),
  /** Checks the update channel for a newer build. */
  appUpdateCheck: (): Promise<Result<UpdateCheckDto>> => wrapResult(invoke<UpdateCheckDto>('app_update_check')),
  /** Installs the newest build of the channel: check, download, verify, drain every server, run the installer. */
  appUpdateInstall: (): Promise<Result<null>> => wrapResult(invoke<null>('app_update_install')),
  /** Abandons an update that has not touched a server yet; answers whether there was one to cancel. */
  appUpdateCancel: (): Promise<boolean> => invoke<boolean>('app_update_cancel'),
} as const;

export const commandNames = [
  'app_version',
  'instances_list',
  'instance_create',
  'install_root_free_space',
  'instance_start',
  'instance_stop',
  'instance_stop_in',
  'instance_stop_cancel',
  'instance_force_stop',
  'instance_restart',
  'instance_update',
  'instance_install',
  'instance_delete',
  'instance_update_now',
  'instance_verify',
  'instance_set_update_policy',
  'instance_import',
  'update_check_now',
  'update_all',
  'firewall_apply',
  'firewall_remove',
  'upnp_map',
  'upnp_unmap',
  'players_list',
  'instance_game_version',
  'player_kick',
  'player_ban',
  'player_unban',
  'bans_list',
  'server_broadcast',
  'save_world',
  'save_file_size',
  'system_memory_mb',
  'crash_log_path',
  'instance_set_auto_restart',
  'firewall_status',
  'upnp_status',
  'port_listen_check',
  'instance_notify_prefs_get',
  'instance_notify_prefs_save',
  'data_folder_path',
  'logs_dir',
  'path_reveal',
  'paldefender_versions',
  'paldefender_check_update',
  'settings_catalog',
  'settings_get',
  'settings_save',
  'instance_set_rss_threshold',
  'appsettings_get',
  'appsettings_save',
  'eula_accept',
  'notify_test',
  'backups_list',
  'backup_now',
  'backup_restore',
  'schedule_get',
  'schedule_save',
  'schedule_run_now',
  'metrics_query_range',
  'events_subscribe',
  'events_unsubscribe',
  'coop_saves_discover',
  'coop_saves_cancel',
  'migration_preflight',
  'migration_execute',
  'worldoption_status',
  'worldoption_repair',
  'paldefender_status',
  'paldefender_install_from_zip',
  'paldefender_install_latest',
  'paldefender_uninstall',
  'app_exit_ack',
  'app_exit_cancel',
  'app_shutdown',
  'app_close_keep_running',
  'app_update_install_status',
  'app_update_check',
  'app_update_install',
  'app_update_cancel',
] as const;
