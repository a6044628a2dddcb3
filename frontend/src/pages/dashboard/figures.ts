// The dashboard's figures and texts, worked out from the listed rows and the live stream's stores at every render.
import { counted } from '../../lib/format';
import type { InstanceRow } from '../../lib/types.gen';
import type { InstanceMetrics } from '../../stores/event-store';
import type { InstallProgress } from '../../stores/event-selectors';
import { startable } from '../../instances/state';

export type Totals = { running: number; startable: number; players: number; updates: number; rssMb: number; rows: number };

export function dashboardTotals(
  rows: readonly InstanceRow[],
  metrics: Record<string, InstanceMetrics>,
  updateFlags: Record<string, unknown>,
): Totals {
  const totals: Totals = { running: 0, startable: 0, players: 0, updates: 0, rssMb: 0, rows: rows.length };
  for (const row of rows) {
    if (row.spec.id in updateFlags) totals.updates++;
    const state = row.state.state;
    if (startable.has(state)) totals.startable++;
    if (state !== 'running') continue;
    totals.running++;
    const latest = metrics[row.spec.id]?.latest;
    totals.players += latest?.players ?? 0;
    totals.rssMb += latest?.rss_mb ?? 0;
  }
  return totals;
}

/** 1.5 GB from 1024 MiB up, else whole MB (1023.6 MiB reads 1024 MB). */
export function formatCombinedRss(mb: number): string {
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

export function headerDescription(totals: Totals, loadedEmpty: boolean): string {
  if (loadedEmpty) return 'No servers installed on this machine yet.';
  return `${totals.running} running · ${totals.players} players on · ${counted(totals.updates, 'update')} waiting`;
}

/** "PvP" or "Co-op", then " Hardcore"; null until the settings are read. */
export function gameModeLabel(entries: readonly { key: string; value: string }[] | undefined): string | null {
  if (!entries) return null;
  const value = (key: string) => entries.find((entry) => entry.key === key)?.value;
  return `${value('bIsPvP') === 'True' ? 'PvP' : 'Co-op'}${value('bHardcore') === 'True' ? ' Hardcore' : ''}`;
}

export function cardSubtitle(row: InstanceRow, gameMode: string | null, gameVersion: string | null): string {
  const parts = [
    `:${row.spec.ports.game}`,
    gameMode,
    row.installed_buildid ? `build ${row.installed_buildid}` : null,
    gameVersion,
  ];
  return parts.filter((part): part is string => !!part).join(' · ');
}

export const quietAfterMs = 15_000;

/** The progress line of an install or a SteamCMD update: stage, GB, percent, then quiet or the rate. */
export function progressLine(progress: InstallProgress, newestTsMs: number | null, nowMs: number, rate: number | null): string {
  const stage = progress.stage ? progress.stage[0].toUpperCase() + progress.stage.slice(1) : '';
  const parts = [stage];
  const total = progress.total_mb ?? 0;
  if (total > 0) parts.push(`${((progress.downloaded_mb ?? 0) / 1024).toFixed(1)} / ${(total / 1024).toFixed(1)} GB`);
  parts.push(`${Math.round(clampPct(progress.pct))}%`);
  if (newestTsMs !== null && nowMs - newestTsMs > quietAfterMs) parts.push('Steam has gone quiet');
  else if (rate !== null) parts.push(`${rate.toFixed(1)} MB/s`);
  return parts.filter((part) => part !== '').join(' · ');
}

export function clampPct(pct: number | null | undefined): number {
  return Math.min(100, Math.max(0, pct ?? 0));
}

/** The first character of the trimmed name, upper-cased; "?" for an empty name. */
export function initialOf(name: string): string {
  const trimmed = name.trim();
  return trimmed ? [...trimmed][0].toUpperCase() : '?';
}

export function updateAllToast(returned: number, pending: number): string {
  return returned === pending ? `Update dispatched for ${counted(returned, 'server')}` : `Update dispatched for ${returned} of ${pending} servers`;
}
