// Generated from the front-end type registry (target hostwarden_types). Do not edit.

/** One row of the instance listing, in listing order; every member is always written. */
export interface InstanceRow {
  spec: Spec;
  state: State;
  /** LAN address of the game port as "<IPv4>:<port>"; "127.0.0.1:<port>" when the machine has no LAN address. */
  host_address?: string;
  /** Build id from the install's Steam app manifest, as decimal text; null when it cannot be read. */
  installed_buildid?: string | null;
  /** Code of the latest unexpected exit as "0x" and eight upper-case hex digits; null when none since start-up. */
  last_exit_code?: string | null;
  /** Whether an unexpected exit is followed by an automatic restart. */
  auto_restart?: boolean;
  /** The armed timed stop, from which a reloaded page redraws its countdown; null when none. */
  stop_scheduled?: StopScheduleDto | null;
}

/** An instance's stored definition; the admin password never crosses. */
export interface Spec {
  id: string;
  name: string;
  slug: string;
  install_dir: string;
  ports: Ports;
  max_players: number;
  public_lobby: boolean;
  extra_launch_flags: string[];
  rss_restart_mb?: number | null;
  schedule?: ScheduledTaskDto[];
  /** The saved automatic-update policy, which the schedule view starts from. */
  update_policy?: UpdatePolicyDto;
}

/** The game, query and REST API ports of one instance. */
export interface Ports {
  game: number;
  query: number;
  rest: number;
}

/** Whether server updates are applied automatically, and how many seconds before one the players are warned. */
export interface UpdatePolicyDto {
  auto: boolean;
  announce_secs: number;
}

/** One scheduled task; a blank id marks a new row that the save gives an id. The action's members stand between cron and enabled. */
export type ScheduledTaskDto = {
  id: string;
  cron: string;
  enabled: boolean;
  /** Why this build never runs the stored task (a cron expression an older build accepted); null when it runs. */
  refused?: string | null;
} & TaskActionDto;

/** What a scheduled task does, tagged by "action" with the variant names as written. */
export type TaskActionDto =
  | { action: 'Restart' }
  | { action: 'Backup' }
  | { action: 'Update' }
  | { action: 'Announce'; message: string }
  /** A task written by a newer version whose action this build does not know; kept, never fired. */
  | { action: 'Unsupported' };

/** An instance's state, tagged by "state" in snake case, the variant's data beside the tag. */
export type State =
  | { state: 'not_installed' }
  | { state: 'installing' }
  | { state: 'stopped' }
  | { state: 'starting' }
  | { state: 'running'; health: Health; /** Why the health checks fail (a stranger holding the REST port, for example); null when nothing is said. */ detail: string | null }
  | { state: 'stopping'; phase: StopPhase }
  | { state: 'crashed'; attempt: number }
  | { state: 'crash_loop' }
  | { state: 'updating'; phase: UpdatePhase }
  | { state: 'broken'; reason: string };

/** How a running server answers its health checks. */
export type Health = 'healthy' | 'degraded';

/** The step of a graceful stop. */
export type StopPhase = 'announcing' | 'saving' | 'awaiting_exit' | 'verifying_save' | 'force';

/** The step of the update pipeline. */
export type UpdatePhase = 'draining' | 'snapshotting' | 'steam_cmd' | 'verifying_build' | 'relaunching';

/** One armed timed stop: when it fires and the operator's line for its warnings. */
export interface StopScheduleDto {
  /** When the graceful stop fires, in milliseconds since the Unix epoch. */
  deadline_ms: number | null;
  /** The line appended to every countdown warning; null when none was given. */
  message: string | null;
}

/** What adopting an existing install did; the build id is a double, null when unknown. */
export interface ImportReportDto {
  spec: Spec;
  buildid: number | null;
  adopted_settings: number;
  forced_keys: string[];
  warnings: string[];
}

/** The answer of a schedule save: nothing is stored unless every entry passes, and then violations is empty and applied true. */
export interface ScheduleSaveResult {
  violations: ScheduleViolation[];
  applied: boolean;
}

/** One refused schedule entry: its id (as submitted when it does not parse) and why. */
export interface ScheduleViolation {
  task_id: string;
  message: string;
}

/** The request to create an instance; ports absent or null leave the choice to the back end. */
export interface CreateInstanceReq {
  name: string;
  install_root: string;
  max_players: number;
  public_lobby: boolean;
  ports?: Ports | null;
}

/** The request to adopt an existing install; no name lets the import name it. */
export interface ImportInstanceReq {
  path: string;
  name?: string | null;
  public_lobby?: boolean;
}

/** The application settings as the settings pane shows and saves them; eula_acceptance_required is computed and never read back. */
export interface AppSettingsDto {
  discord_webhook_url?: string | null;
  notifications_enabled: boolean;
  /** The backup folder as text; null means the default folder. The form sends null, never "". */
  backup_root?: string | null;
  /** Archives kept per instance; 0 keeps them all. */
  keep_last: number;
  metrics_retention_days: number;
  /** Minutes between remote build checks; 0 turns them off. */
  update_check_minutes?: number;
  auto_firewall?: boolean;
  beta_channel?: boolean;
  auto_update_check?: boolean;
  crash_reports?: boolean;
  analytics?: boolean;
  launch_at_startup?: boolean;
  auto_start_servers?: boolean;
  console_window_mode?: ConsoleWindowModeDto;
  /** Whether the first-run EULA gate must be shown; the back end's answer only. */
  eula_acceptance_required?: boolean;
}

/** How a server's console window is shown when it is spawned. */
export type ConsoleWindowModeDto = 'hidden' | 'minimised' | 'normal';

/** One instance's notification toggles and webhook override; an empty object is a valid request. */
export interface NotifyPrefsDto {
  /** Used instead of the global webhook; blank or null means the global one. */
  webhook_override?: string | null;
  crash?: boolean;
  update?: boolean;
  backup?: boolean;
  joins?: boolean;
}

/** Why ports may still be forwarded to this machine while mapped is false: an unmap the router did not answer, one it refused, a failed map whose first port could not be taken back, or a router that holds only some of the lease's ports (a map cut short by a crash or an add the router did not answer); Unmap removes what it holds. */
export type UpnpPending = 'unmap_unreached' | 'unmap_refused' | 'rollback_failed' | 'partly_mapped';

/** What this application's own lease record says of a UPnP mapping, checked against the router the lease was made on when it says mapped. */
export interface UpnpStatusDto {
  mapped: boolean;
  lease_expires_ms: number | null;
  /** Lease left, clamped at zero; count this down rather than subtract two times. */
  lease_remaining_ms?: number | null;
  /** Set while ports may still be forwarded although mapped is false; null otherwise. */
  pending?: UpnpPending | null;
}

/** The instance's two inbound-allow rules; unknown when the table could not be read, or a rule's condition could not be decided, never missing; blocked when both exist but a chain still drops the ports from the LAN; restricted when they get through from some source addresses only (the whole LAN among them). */
export type FirewallStatus = 'allowed' | 'missing' | 'unknown' | 'blocked' | 'restricted';

/** The firewall status and what it rests on. */
export interface FirewallStatusDto {
  status: FirewallStatus;
  /** The chain that drops the ports, the sources let in, or why the status is not known; a clause. */
  detail: string | null;
}

/** Whether something on this machine is bound to each port now; says nothing about the internet. */
export interface PortListenCheckDto {
  game_udp_listening: boolean;
  query_udp_listening: boolean;
  rest_tcp_listening: boolean;
}

/** One point of metric history, or the mean of one bucket of samples. */
export interface MetricPointDto {
  ts_ms: number | null;
  rss_mb: number | null;
  cpu_pct: number | null;
  players: number | null;
  serverfps: number | null;
  frametime_ms: number | null;
}

/** One online player; an empty userid is a crossplay player, moderated by playerid. */
export interface PlayerRow {
  name: string;
  userid: string;
  playerid: string;
  level?: number | null;
  ping?: number | null;
}

/** A ban this application issued and recorded; bans made elsewhere are not listed. */
export interface BanRow {
  userid: string;
  name: string;
  reason: string;
  at_ms: number | null;
}

/** The result of one update check; available is null when the running version is the newest. */
export interface UpdateCheckDto {
  current: string;
  available: string | null;
  notes: string | null;
}

/** What a (re)loaded window learns of an application install, tagged by "kind" in snake case. */
export type UpdateInstallStatusDto =
  /** An install runs now; put the overlay back. */
  | { kind: 'live'; state: AppUpdateInstallState }
  | { kind: 'interrupted'; message: string }
  | { kind: 'updated'; version: string }
  | { kind: 'idle' };

/** Where an install the operator asked for has got to, tagged by "phase" in camel case. */
export type AppUpdateInstallState =
  | { phase: 'checking' }
  | { phase: 'downloading'; received: number | null; /** Null when the host sent no length. */ total: number | null }
  | { phase: 'draining' }
  | { phase: 'installing' }
  | { phase: 'readyToRestart' }
  | { phase: 'failed'; message: string; /** The operator cancelled the install. */ cancelled: boolean };

/** One setting of the built-in catalog, as typed rows; since_buildid is a double where the catalog holds a 64-bit build id. */
export interface CatalogEntryRow {
  key: string;
  value_type: SettingValueType;
  /** The shipped default as INI text: a quoted string keeps its quotes. */
  default: string;
  category: string;
  help: string;
  range: SettingRange | null;
  choices: string[] | null;
  verified: boolean;
  since_buildid: number | null;
}

/** The kind of a setting's value. */
export type SettingValueType = 'bool' | 'int' | 'float' | 'string' | 'tuple';

/** A numeric range; a missing bound is null. */
export interface SettingRange {
  min: number | null;
  max: number | null;
}

/** The answer of settings_get: the live settings file as raw strings. */
export interface SettingsView {
  entries: SettingEntry[];
  /** True while the instance is starting, running or stopping. */
  server_running: boolean;
}

/** One settings entry as settings_get reports it; the admin password reads "<redacted>". */
export interface SettingEntry {
  key: string;
  value: string;
  known: boolean;
}

/** One change of settings_save; the value is always text, whatever the setting's kind. */
export interface SettingChange {
  key: string;
  value: string;
}

/** The answer of settings_save. */
export interface SaveResult {
  /** Blocking and informational sentences; read applied to know whether anything was written. */
  violations: string[];
  /** The settings key each violation is about, in the same order; "" for a sentence about no one key. */
  violation_keys: string[];
  applied: boolean;
  applies_on_restart: boolean;
}

/** One bounded page of found co-op saves; a non-null stop_reason means saves is an honest partial result. */
export interface CoopSaveDiscoveryDto {
  saves: CoopSaveDto[];
  stop_reason: CoopSaveDiscoveryStopReasonDto | null;
  candidates_scanned: number;
  bytes_scanned: number | null;
}

/** Why a discovery stopped early. */
export type CoopSaveDiscoveryStopReasonDto = 'cancelled' | 'time_budget' | 'candidate_budget' | 'byte_budget';

/** One co-op world on this machine; modified_ms is 0.0 for a time before the Unix epoch. */
export interface CoopSaveDto {
  path: string;
  world_guid: string;
  world_name: string | null;
  modified_ms: number | null;
  size_bytes: number | null;
}

/** What migrating a co-op world into the instance would do. */
export interface MigrationPlanDto {
  source_dir: string;
  target_dir: string;
  world_guid: string;
  host_guid_issue: boolean;
  target_exists: boolean;
  file_count: number;
  required_bytes: number | null;
  actions: string[];
}

/** What a migration did; host_guid_issue and guidance are the cue to show the manual host repair before anyone logs in. */
export interface MigrationReportDto {
  files_copied: number;
  world_guid: string;
  host_guid_issue: boolean;
  guidance: string | null;
  worldoption_removed: boolean;
  pre_backup: string | null;
  game_user_settings_created: boolean;
}

/** One backup archive; the build id, time and byte counts are doubles. */
export interface BackupInfoDto {
  path: string;
  slug: string;
  world_guid: string;
  buildid: number | null;
  created_utc_ms: number | null;
  file_count: number;
  total_bytes: number | null;
  archive_bytes: number | null;
}

/** What a restore put in place, and where the replaced world was kept. */
export interface RestoreReportDto {
  files_verified: number;
  world_guid: string;
  pre_restore_dir: string | null;
  restored_config_dir: string | null;
}

/** One PalDefender release, newest first. */
export interface PalDefenderReleaseDto {
  /** What the version picker shows. */
  tag: string;
  /** Whether the release publishes an archive the install commands can install. */
  installable: boolean;
}

/** The plug-in's state in one instance, tagged by "status" in snake case. */
export type PalDefenderStatusDto =
  | { status: 'not_installed'; /** Whether this host's dedicated server can load the plug-in at all. */ server_loads_plugin: boolean }
  | { status: 'installed'; has_config: boolean; /** Whether this host's dedicated server can load the plug-in at all. */ server_loads_plugin: boolean }
  | { status: 'partial'; missing: string[]; /** Whether this host's dedicated server can load the plug-in at all. */ server_loads_plugin: boolean };

/** Installed against published; installed_tag is null when the installed version cannot be known, so installed and up to date stay apart. */
export interface PalDefenderUpdateDto {
  installed: boolean;
  installed_tag: string | null;
  latest_tag: string | null;
  /** True only when both tags are known and differ. */
  update_available: boolean;
}

/** The files an install wrote and those it replaced. */
export interface PalDefenderInstallReportDto {
  installed: string[];
  replaced: string[];
}

/** The files a removal took away and left, and whether the configuration was kept. */
export interface PalDefenderUninstallReportDto {
  removed: string[];
  skipped: string[];
  config_kept: boolean;
}

/** The window asked to close while instances are live. */
export interface AppExitRequested {
  /** Instances in Running: each has a world to save. */
  running: number;
  /** Instances in Updating: a SteamCMD install or update is in flight. */
  updating: number;
  /** Instances in Starting or Stopping: live, but neither of the above. */
  busy: number;
}

/** A newer release of the application is available. */
export interface AppUpdateAvailable {
  /** The newer version's number. */
  version: string;
  /** Its release notes, when the manifest carries any. */
  notes: string | null;
}

/** One thing that happened to one instance; each channel message is an array of them. */
export interface UiEvent {
  /** When the event was built, in milliseconds since the Unix epoch. */
  ts_ms: number | null;
  instance: string;
  /** The console's tag, derived from the kind. */
  level?: EventLevel;
  kind: UiEventKind;
}

/** The console's severity tag; chat has no producer yet. */
export type EventLevel = 'info' | 'save' | 'join' | 'leave' | 'warn' | 'cmd' | 'chat';

/** What an error or log line reports, so that no reader searches its words. */
export type LogNotice = 'plain' | 'command_refused' | 'scheduled_task_failed' | 'profile_skipped';

/** What happened, tagged by "type" in snake case, the variant's data beside the tag. */
export type UiEventKind =
  | { type: 'state'; state: State }
  | { type: 'metrics'; serverfps: number | null; players: number; uptime: number; rss_mb: number | null }
  | { type: 'player_joined'; name: string }
  | { type: 'player_left'; name: string }
  | { type: 'error'; message: string; notice: LogNotice; /** The skipped profile's file for a profile_skipped notice; null otherwise. */ profile_path: string | null }
  | { type: 'log'; message: string; notice: LogNotice; /** The skipped profile's file for a profile_skipped notice; null otherwise. */ profile_path: string | null }
  | { type: 'update_available'; installed: number | null; remote: number | null }
  | { type: 'catalog_drift'; new_keys: string[]; removed_keys: string[]; changed_defaults: number }
  /** One SteamCMD progress sample; pct can fall back to 0, so render the latest sample as it is. */
  | { type: 'install_progress'; stage: string; pct: number | null; downloaded_mb: number | null; total_mb: number | null }
  | { type: 'world_saved' }
  | { type: 'stop_scheduled'; deadline_ms: number | null; message: string | null }
  | { type: 'stop_cancelled' }
  | { type: 'command'; command: string; detail: string };

/** A member as [key, type]; 'merged' marks a tagged union whose tag and members stand in the record at its place. */
export type MemberShape = readonly [key: string, type: string] | readonly [key: string, type: string, placement: 'merged'];

/** The JSON form of one type: a record's members in written order, a tagged union's tag and variants, a string union's names. */
export type TypeShape =
  | { readonly kind: 'record'; readonly members: readonly MemberShape[] }
  | { readonly kind: 'tagged'; readonly tag: string; readonly variants: readonly (readonly [name: string, members: readonly MemberShape[]])[] }
  | { readonly kind: 'names'; readonly names: readonly string[] };

/** The JSON form of every type above, in the same order. */
export const typeShapes = {
  InstanceRow: {
    kind: 'record',
    members: [
      ['spec', 'Spec'],
      ['state', 'State'],
      ['host_address', 'string'],
      ['installed_buildid', 'string | null'],
      ['last_exit_code', 'string | null'],
      ['auto_restart', 'boolean'],
      ['stop_scheduled', 'StopScheduleDto | null'],
    ],
  },
  Spec: {
    kind: 'record',
    members: [
      ['id', 'string'],
      ['name', 'string'],
      ['slug', 'string'],
      ['install_dir', 'string'],
      ['ports', 'Ports'],
      ['max_players', 'number'],
      ['public_lobby', 'boolean'],
      ['extra_launch_flags', 'string[]'],
      ['rss_restart_mb', 'number | null'],
      ['schedule', 'ScheduledTaskDto[]'],
      ['update_policy', 'UpdatePolicyDto'],
    ],
  },
  Ports: {
    kind: 'record',
    members: [
      ['game', 'number'],
      ['query', 'number'],
      ['rest', 'number'],
    ],
  },
  UpdatePolicyDto: {
    kind: 'record',
    members: [
      ['auto', 'boolean'],
      ['announce_secs', 'number'],
    ],
  },
  ScheduledTaskDto: {
    kind: 'record',
    members: [
      ['id', 'string'],
      ['cron', 'string'],
      ['action', 'TaskActionDto', 'merged'],
      ['enabled', 'boolean'],
      ['refused', 'string | null'],
    ],
  },
  TaskActionDto: {
    kind: 'tagged',
    tag: 'action',
    variants: [
      ['Restart', []],
      ['Backup', []],
      ['Update', []],
      ['Announce', [['message', 'string']]],
      ['Unsupported', []],
    ],
  },
  State: {
    kind: 'tagged',
    tag: 'state',
    variants: [
      ['not_installed', []],
      ['installing', []],
      ['stopped', []],
      ['starting', []],
      ['running', [['health', 'Health'], ['detail', 'string | null']]],
      ['stopping', [['phase', 'StopPhase']]],
      ['crashed', [['attempt', 'number']]],
      ['crash_loop', []],
      ['updating', [['phase', 'UpdatePhase']]],
      ['broken', [['reason', 'string']]],
    ],
  },
  Health: { kind: 'names', names: ['healthy', 'degraded'] },
  StopPhase: { kind: 'names', names: ['announcing', 'saving', 'awaiting_exit', 'verifying_save', 'force'] },
  UpdatePhase: { kind: 'names', names: ['draining', 'snapshotting', 'steam_cmd', 'verifying_build', 'relaunching'] },
  StopScheduleDto: {
    kind: 'record',
    members: [
      ['deadline_ms', 'number | null'],
      ['message', 'string | null'],
    ],
  },
  ImportReportDto: {
    kind: 'record',
    members: [
      ['spec', 'Spec'],
      ['buildid', 'number | null'],
      ['adopted_settings', 'number'],
      ['forced_keys', 'string[]'],
      ['warnings', 'string[]'],
    ],
  },
  ScheduleSaveResult: {
    kind: 'record',
    members: [
      ['violations', 'ScheduleViolation[]'],
      ['applied', 'boolean'],
    ],
  },
  ScheduleViolation: {
    kind: 'record',
    members: [
      ['task_id', 'string'],
      ['message', 'string'],
    ],
  },
  CreateInstanceReq: {
    kind: 'record',
    members: [
      ['name', 'string'],
      ['install_root', 'string'],
      ['max_players', 'number'],
      ['public_lobby', 'boolean'],
      ['ports', 'Ports | null'],
    ],
  },
  ImportInstanceReq: {
    kind: 'record',
    members: [
      ['path', 'string'],
      ['name', 'string | null'],
      ['public_lobby', 'boolean'],
    ],
  },
  AppSettingsDto: {
    kind: 'record',
    members: [
      ['discord_webhook_url', 'string | null'],
      ['notifications_enabled', 'boolean'],
      ['backup_root', 'string | null'],
      ['keep_last', 'number'],
      ['metrics_retention_days', 'number'],
      ['update_check_minutes', 'number'],
      ['auto_firewall', 'boolean'],
      ['beta_channel', 'boolean'],
      ['auto_update_check', 'boolean'],
      ['crash_reports', 'boolean'],
      ['analytics', 'boolean'],
      ['launch_at_startup', 'boolean'],
      ['auto_start_servers', 'boolean'],
      ['console_window_mode', 'ConsoleWindowModeDto'],
      ['eula_acceptance_required', 'boolean'],
    ],
  },
  ConsoleWindowModeDto: { kind: 'names', names: ['hidden', 'minimised', 'normal'] },
  NotifyPrefsDto: {
    kind: 'record',
    members: [
      ['webhook_override', 'string | null'],
      ['crash', 'boolean'],
      ['update', 'boolean'],
      ['backup', 'boolean'],
      ['joins', 'boolean'],
    ],
  },
  UpnpPending: { kind: 'names', names: ['unmap_unreached', 'unmap_refused', 'rollback_failed', 'partly_mapped'] },
  UpnpStatusDto: {
    kind: 'record',
    members: [
      ['mapped', 'boolean'],
      ['lease_expires_ms', 'number | null'],
      ['lease_remaining_ms', 'number | null'],
      ['pending', 'UpnpPending | null'],
    ],
  },
  FirewallStatus: { kind: 'names', names: ['allowed', 'missing', 'unknown', 'blocked', 'restricted'] },
  FirewallStatusDto: {
    kind: 'record',
    members: [
      ['status', 'FirewallStatus'],
      ['detail', 'string | null'],
    ],
  },
  PortListenCheckDto: {
    kind: 'record',
    members: [
      ['game_udp_listening', 'boolean'],
      ['query_udp_listening', 'boolean'],
      ['rest_tcp_listening', 'boolean'],
    ],
  },
  MetricPointDto: {
    kind: 'record',
    members: [
      ['ts_ms', 'number | null'],
      ['rss_mb', 'number | null'],
      ['cpu_pct', 'number | null'],
      ['players', 'number | null'],
      ['serverfps', 'number | null'],
      ['frametime_ms', 'number | null'],
    ],
  },
  PlayerRow: {
    kind: 'record',
    members: [
      ['name', 'string'],
      ['userid', 'string'],
      ['playerid', 'string'],
      ['level', 'number | null'],
      ['ping', 'number | null'],
    ],
  },
  BanRow: {
    kind: 'record',
    members: [
      ['userid', 'string'],
      ['name', 'string'],
      ['reason', 'string'],
      ['at_ms', 'number | null'],
    ],
  },
  UpdateCheckDto: {
    kind: 'record',
    members: [
      ['current', 'string'],
      ['available', 'string | null'],
      ['notes', 'string | null'],
    ],
  },
  UpdateInstallStatusDto: {
    kind: 'tagged',
    tag: 'kind',
    variants: [
      ['live', [['state', 'AppUpdateInstallState']]],
      ['interrupted', [['message', 'string']]],
      ['updated', [['version', 'string']]],
      ['idle', []],
    ],
  },
  AppUpdateInstallState: {
    kind: 'tagged',
    tag: 'phase',
    variants: [
      ['checking', []],
      ['downloading', [['received', 'number | null'], ['total', 'number | null']]],
      ['draining', []],
      ['installing', []],
      ['readyToRestart', []],
      ['failed', [['message', 'string'], ['cancelled', 'boolean']]],
    ],
  },
  CatalogEntryRow: {
    kind: 'record',
    members: [
      ['key', 'string'],
      ['value_type', 'SettingValueType'],
      ['default', 'string'],
      ['category', 'string'],
      ['help', 'string'],
      ['range', 'SettingRange | null'],
      ['choices', 'string[] | null'],
      ['verified', 'boolean'],
      ['since_buildid', 'number | null'],
    ],
  },
  SettingValueType: { kind: 'names', names: ['bool', 'int', 'float', 'string', 'tuple'] },
  SettingRange: {
    kind: 'record',
    members: [
      ['min', 'number | null'],
      ['max', 'number | null'],
    ],
  },
  SettingsView: {
    kind: 'record',
    members: [
      ['entries', 'SettingEntry[]'],
      ['server_running', 'boolean'],
    ],
  },
  SettingEntry: {
    kind: 'record',
    members: [
      ['key', 'string'],
      ['value', 'string'],
      ['known', 'boolean'],
    ],
  },
  SettingChange: {
    kind: 'record',
    members: [
      ['key', 'string'],
      ['value', 'string'],
    ],
  },
  SaveResult: {
    kind: 'record',
    members: [
      ['violations', 'string[]'],
      ['violation_keys', 'string[]'],
      ['applied', 'boolean'],
      ['applies_on_restart', 'boolean'],
    ],
  },
  CoopSaveDiscoveryDto: {
    kind: 'record',
    members: [
      ['saves', 'CoopSaveDto[]'],
      ['stop_reason', 'CoopSaveDiscoveryStopReasonDto | null'],
      ['candidates_scanned', 'number'],
      ['bytes_scanned', 'number | null'],
    ],
  },
  CoopSaveDiscoveryStopReasonDto: { kind: 'names', names: ['cancelled', 'time_budget', 'candidate_budget', 'byte_budget'] },
  CoopSaveDto: {
    kind: 'record',
    members: [
      ['path', 'string'],
      ['world_guid', 'string'],
      ['world_name', 'string | null'],
      ['modified_ms', 'number | null'],
      ['size_bytes', 'number | null'],
    ],
  },
  MigrationPlanDto: {
    kind: 'record',
    members: [
      ['source_dir', 'string'],
      ['target_dir', 'string'],
      ['world_guid', 'string'],
      ['host_guid_issue', 'boolean'],
      ['target_exists', 'boolean'],
      ['file_count', 'number'],
      ['required_bytes', 'number | null'],
      ['actions', 'string[]'],
    ],
  },
  MigrationReportDto: {
    kind: 'record',
    members: [
      ['files_copied', 'number'],
      ['world_guid', 'string'],
      ['host_guid_issue', 'boolean'],
      ['guidance', 'string | null'],
      ['worldoption_removed', 'boolean'],
      ['pre_backup', 'string | null'],
      ['game_user_settings_created', 'boolean'],
    ],
  },
  BackupInfoDto: {
    kind: 'record',
    members: [
      ['path', 'string'],
      ['slug', 'string'],
      ['world_guid', 'string'],
      ['buildid', 'number | null'],
      ['created_utc_ms', 'number | null'],
      ['file_count', 'number'],
      ['total_bytes', 'number | null'],
      ['archive_bytes', 'number | null'],
    ],
  },
  RestoreReportDto: {
    kind: 'record',
    members: [
      ['files_verified', 'number'],
      ['world_guid', 'string'],
      ['pre_restore_dir', 'string | null'],
      ['restored_config_dir', 'string | null'],
    ],
  },
  PalDefenderReleaseDto: {
    kind: 'record',
    members: [
      ['tag', 'string'],
      ['installable', 'boolean'],
    ],
  },
  PalDefenderStatusDto: {
    kind: 'tagged',
    tag: 'status',
    variants: [
      ['not_installed', [['server_loads_plugin', 'boolean']]],
      ['installed', [['has_config', 'boolean'], ['server_loads_plugin', 'boolean']]],
      ['partial', [['missing', 'string[]'], ['server_loads_plugin', 'boolean']]],
    ],
  },
  PalDefenderUpdateDto: {
    kind: 'record',
    members: [
      ['installed', 'boolean'],
      ['installed_tag', 'string | null'],
      ['latest_tag', 'string | null'],
      ['update_available', 'boolean'],
    ],
  },
  PalDefenderInstallReportDto: {
    kind: 'record',
    members: [
      ['installed', 'string[]'],
      ['replaced', 'string[]'],
    ],
  },
  PalDefenderUninstallReportDto: {
    kind: 'record',
    members: [
      ['removed', 'string[]'],
      ['skipped', 'string[]'],
      ['config_kept', 'boolean'],
    ],
  },
  AppExitRequested: {
    kind: 'record',
    members: [
      ['running', 'number'],
      ['updating', 'number'],
      ['busy', 'number'],
    ],
  },
  AppUpdateAvailable: {
    kind: 'record',
    members: [
      ['version', 'string'],
      ['notes', 'string | null'],
    ],
  },
  UiEvent: {
    kind: 'record',
    members: [
      ['ts_ms', 'number | null'],
      ['instance', 'string'],
      ['level', 'EventLevel'],
      ['kind', 'UiEventKind'],
    ],
  },
  EventLevel: { kind: 'names', names: ['info', 'save', 'join', 'leave', 'warn', 'cmd', 'chat'] },
  LogNotice: { kind: 'names', names: ['plain', 'command_refused', 'scheduled_task_failed', 'profile_skipped'] },
  UiEventKind: {
    kind: 'tagged',
    tag: 'type',
    variants: [
      ['state', [['state', 'State']]],
      ['metrics', [['serverfps', 'number | null'], ['players', 'number'], ['uptime', 'number'], ['rss_mb', 'number | null']]],
      ['player_joined', [['name', 'string']]],
      ['player_left', [['name', 'string']]],
      ['error', [['message', 'string'], ['notice', 'LogNotice'], ['profile_path', 'string | null']]],
      ['log', [['message', 'string'], ['notice', 'LogNotice'], ['profile_path', 'string | null']]],
      ['update_available', [['installed', 'number | null'], ['remote', 'number | null']]],
      ['catalog_drift', [['new_keys', 'string[]'], ['removed_keys', 'string[]'], ['changed_defaults', 'number']]],
      ['install_progress', [['stage', 'string'], ['pct', 'number | null'], ['downloaded_mb', 'number | null'], ['total_mb', 'number | null']]],
      ['world_saved', []],
      ['stop_scheduled', [['deadline_ms', 'number | null'], ['message', 'string | null']]],
      ['stop_cancelled', []],
      ['command', [['command', 'string'], ['detail', 'string']]],
    ],
  },
} as const satisfies Readonly<Record<string, TypeShape>>;
