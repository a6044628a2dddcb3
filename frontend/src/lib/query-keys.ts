// Every key of the query cache. A key is a list of segments; invalidating a key also invalidates every longer
// key that starts with it, so the family prefixes below are what mutations invalidate.

export type MetricsRange = '1h' | '24h' | '7d';

export const metricsRangeMs: Record<MetricsRange, number> = { '1h': 3_600_000, '24h': 86_400_000, '7d': 604_800_000 };

export const queryKeys = {
  appVersion: ['app', 'version'] as const,
  instances: ['instances'] as const,
  instancesList: ['instances', 'list'] as const,
  gameVersion: (id: string, buildid: string | null) => ['instances', 'game-version', id, buildid] as const,
  backups: ['backups'] as const,
  backupsList: (id: string) => ['backups', 'list', id] as const,
  scheduleList: (id: string) => ['schedule', 'list', id] as const,
  notifyPrefs: (id: string) => ['schedule', 'notifyPrefs', id] as const,
  appSettings: ['appsettings', 'detail'] as const,
  dataFolder: ['appsettings', 'dataFolder'] as const,
  logsDir: ['appsettings', 'logsDir'] as const,
  coopSaves: ['migrate', 'coopSaves'] as const,
  modsStatus: (id: string) => ['mods', 'status', id] as const,
  modsVersions: ['mods', 'versions'] as const,
  modsCheckUpdate: (id: string) => ['mods', 'checkUpdate', id] as const,
  installRootFreeSpace: (root: string, name: string) => ['create', 'installRootFreeSpace', root, name] as const,
  metrics: (id: string) => ['metrics', id] as const,
  metricsRange: (id: string, range: MetricsRange) => ['metrics', id, range] as const,
  firewallStatus: (id: string) => ['network', 'firewallStatus', id] as const,
  upnpStatus: (id: string) => ['network', 'upnpStatus', id] as const,
  players: (id: string) => ['players', id] as const,
  bans: (id: string) => ['players', id, 'bans'] as const,
  saveSize: (id: string) => ['server', 'saveSize', id] as const,
  systemMemory: ['server', 'systemMemory'] as const,
  settingsCatalog: ['settings', 'catalog'] as const,
  settingsDetail: (id: string) => ['settings', 'detail', id] as const,
  worldOption: (id: string) => ['settings', 'worldoption', id] as const,
};

/** The cached answers of one instance that a delete drops (besides its metrics and players families). */
export function perInstanceKeys(id: string): readonly (readonly unknown[])[] {
  return [
    queryKeys.settingsDetail(id),
    queryKeys.worldOption(id),
    queryKeys.backupsList(id),
    queryKeys.scheduleList(id),
    queryKeys.notifyPrefs(id),
    queryKeys.modsStatus(id),
    queryKeys.modsCheckUpdate(id),
    queryKeys.firewallStatus(id),
    queryKeys.upnpStatus(id),
    queryKeys.saveSize(id),
    queryKeys.metrics(id),
    queryKeys.players(id),
  ];
}
