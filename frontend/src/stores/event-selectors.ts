// Readings over the event store that several views share.
import type { UiEvent, UiEventKind } from '../lib/types.gen';
import { rssHistoryLength, type InstanceMetrics, type MetricsPayload } from './event-store';

export type InstallProgress = Extract<UiEventKind, { type: 'install_progress' }>;

export function lastRss(metrics: InstanceMetrics | undefined, count = rssHistoryLength): number[] {
  return metrics ? metrics.rssHistory.slice(-count) : [];
}

export function latestMetrics(metrics: InstanceMetrics | undefined): MetricsPayload | null {
  return metrics?.latest ?? null;
}

export function latestInstallProgress(events: readonly UiEvent[] | undefined): { progress: InstallProgress; tsMs: number | null } | null {
  if (!events) return null;
  for (let i = events.length - 1; i >= 0; i--) {
    const kind = events[i].kind;
    if (kind.type === 'install_progress') return { progress: kind, tsMs: events[i].ts_ms };
  }
  return null;
}

/** When the instance last crashed (the newest crashed or crash-loop state event), or null. */
export function lastCrashMs(events: readonly UiEvent[] | undefined): number | null {
  if (!events) return null;
  for (let i = events.length - 1; i >= 0; i--) {
    const kind = events[i].kind;
    if (kind.type === 'state' && (kind.state.state === 'crashed' || kind.state.state === 'crash_loop')) return events[i].ts_ms;
  }
  return null;
}

/**
 * The download rate in MB/s over the newest run of progress samples of one stage (no older than 60 s before the
 * newest, MB never rising going back in time), or null when there is no such run or it spans under 0.5 s.
 */
export function downloadRate(events: readonly UiEvent[] | undefined): number | null {
  if (!events) return null;
  let reference: { ts: number; mb: number; stage: string } | null = null;
  let older: { ts: number; mb: number } | null = null;
  for (let i = events.length - 1; i >= 0; i--) {
    const event = events[i];
    const kind = event.kind;
    if (kind.type !== 'install_progress' || event.ts_ms === null) continue;
    const mb = kind.downloaded_mb ?? 0;
    if (!reference) {
      reference = { ts: event.ts_ms, mb, stage: kind.stage };
      continue;
    }
    if (kind.stage !== reference.stage) break;
    if (mb > (older ? older.mb : reference.mb)) break;
    if (reference.ts - event.ts_ms > 60_000) break;
    older = { ts: event.ts_ms, mb };
  }
  if (!reference || !older) return null;
  const seconds = (reference.ts - older.ts) / 1000;
  if (seconds < 0.5) return null;
  return (reference.mb - older.mb) / seconds;
}
