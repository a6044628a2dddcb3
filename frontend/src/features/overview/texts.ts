// The Overview tab's formats and the recent-event texts.
import { commandLabel } from '../../lib/command-label';
import type { EventLevel, UiEvent } from '../../lib/types.gen';

/** 1024 MiB and up in GB with one decimal, below in whole MB. */
export function formatMemoryMb(mb: number): string {
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

export function formatUptime(value: number): string {
  const s = Math.max(0, Math.floor(value));
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}


export function formatRelative(thenMs: number, nowMs: number): string {
  const elapsed = Math.max(0, nowMs - thenMs);
  if (elapsed < 60_000) return 'just now';
  if (elapsed < 3_600_000) return `${Math.floor(elapsed / 60_000)} min ago`;
  if (elapsed < 86_400_000) {
    const hours = Math.floor(elapsed / 3_600_000);
    return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
  }
  const days = Math.floor(elapsed / 86_400_000);
  return days === 1 ? '1 day ago' : `${days} days ago`;
}

export function formatPointInTime(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** The rail's line for an event, or null for the kinds it does not list. */
export function eventText(event: UiEvent): string | null {
  const kind = event.kind;
  switch (kind.type) {
    case 'player_joined':
      return `${kind.name} joined`;
    case 'player_left':
      return `${kind.name} left`;
    case 'world_saved':
      return 'World saved';
    case 'command': {
      const { label, detail } = commandLabel(kind.command, kind.detail);
      return detail === null ? label : `${label} · ${detail}`;
    }
    case 'error':
    case 'log':
      return kind.message;
    case 'update_available':
      return kind.remote === null ? 'Update available' : `Update available · build ${kind.remote}`;
    case 'catalog_drift':
      return 'Settings catalog changed after update';
    case 'state':
      return `Server ${kind.state.state.replaceAll('_', ' ')}`;
    case 'stop_scheduled': {
      const parts = ['Stop scheduled'];
      if (kind.deadline_ms !== null && event.ts_ms !== null) {
        const m = Math.max(0, Math.round((kind.deadline_ms - event.ts_ms) / 60_000));
        parts.push(m <= 1 ? 'in about a minute' : `in about ${m} min`);
      }
      if (kind.message) parts.push(kind.message);
      return parts.join(' · ');
    }
    case 'stop_cancelled':
      return 'Scheduled stop cancelled';
    default:
      return null;
  }
}

const levelByKind: Partial<Record<UiEvent['kind']['type'], EventLevel>> = {
  player_joined: 'join',
  player_left: 'leave',
  world_saved: 'save',
  command: 'cmd',
  error: 'warn',
  catalog_drift: 'warn',
};

export function eventLevel(event: UiEvent): EventLevel {
  return event.level ?? levelByKind[event.kind.type] ?? 'info';
}

export const levelColour: Record<EventLevel, string> = {
  info: 'var(--muted-foreground)',
  save: 'var(--chart-2)',
  join: 'var(--status-running)',
  leave: 'var(--status-stopped)',
  warn: 'var(--status-transition)',
  cmd: 'var(--primary)',
  chat: 'var(--foreground)',
};

/**
 * The newest 20 events that have a text, newest first. State events that read alike with no other state between
 * them (a stop's phases are each one "Server stopping") are one row, placed at the first of them.
 */
export function recentEvents(events: readonly UiEvent[], count = 20): { event: UiEvent; text: string }[] {
  const out: { event: UiEvent; text: string }[] = [];
  let newerState: { event: UiEvent; text: string } | null = null;
  for (let i = events.length - 1; i >= 0; i--) {
    const event = events[i];
    const text = eventText(event);
    if (text === null) continue;
    const row = { event, text };
    if (event.kind.type === 'state') {
      if (newerState?.text === text) out.splice(out.indexOf(newerState), 1);
      newerState = row;
    }
    if (out.length === count) break;
    out.push(row);
  }
  return out;
}
