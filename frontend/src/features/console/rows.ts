// The console's rows: one per event of a listed kind, sorted by time (untimed last, ties in list order).
import { missing } from '../../lib/format';
import type { EventLevel, UiEvent } from '../../lib/types.gen';
import { commandLabel } from '../../lib/command-label';

export const maxShownRows = 150;
export const autoScrollSlackPx = 32;

export type ConsoleRow = { key: string; ts: number | null; level: EventLevel; label: string; dim?: string };
export type ConsoleFilter = 'all' | 'warnings' | 'chat';

export const levelTags: Record<EventLevel, { tag: string; colour: string }> = {
  info: { tag: 'INFO ', colour: 'var(--muted-foreground)' },
  save: { tag: 'SAVE ', colour: 'var(--chart-2)' },
  join: { tag: 'JOIN ', colour: 'var(--status-running)' },
  leave: { tag: 'LEAVE', colour: 'var(--status-stopped)' },
  warn: { tag: 'WARN ', colour: 'var(--status-transition)' },
  cmd: { tag: 'CMD  ', colour: 'var(--primary)' },
  chat: { tag: 'CHAT ', colour: 'var(--foreground)' },
};

function rowOf(event: UiEvent, index: number): ConsoleRow | null {
  const kind = event.kind;
  const base = { key: `${kind.type}-${index}`, ts: event.ts_ms, level: event.level ?? 'info' };
  switch (kind.type) {
    case 'player_joined':
      return { ...base, label: `${kind.name} joined` };
    case 'player_left':
      return { ...base, label: `${kind.name} left` };
    case 'world_saved':
      return { ...base, label: 'World saved' };
    case 'command': {
      const { label, detail } = commandLabel(kind.command, kind.detail);
      return detail === null ? { ...base, label } : { ...base, label, dim: detail };
    }
    case 'error':
    case 'log':
      return { ...base, label: kind.message };
    case 'update_available':
      return { ...base, label: `Update available: ${kind.installed ?? missing} → ${kind.remote ?? missing}` };
    case 'catalog_drift':
      return { ...base, label: `Catalog drift: ${kind.new_keys.length} new · ${kind.removed_keys.length} removed · ${kind.changed_defaults} changed` };
    default:
      return null;
  }
}

/** Every row that passes the filter, in display order (Copy log takes all of them; the view shows the last 150). */
export function consoleRows(events: readonly UiEvent[], filter: ConsoleFilter): ConsoleRow[] {
  const rows: { row: ConsoleRow; index: number }[] = [];
  events.forEach((event, index) => {
    const row = rowOf(event, index);
    if (row) rows.push({ row, index });
  });
  rows.sort((a, b) => {
    if (a.row.ts === null || b.row.ts === null) return a.row.ts === b.row.ts ? a.index - b.index : a.row.ts === null ? 1 : -1;
    return a.row.ts - b.row.ts || a.index - b.index;
  });
  const kept = rows.map(({ row }) => row);
  if (filter === 'warnings') return kept.filter((row) => row.level === 'warn');
  if (filter === 'chat') return kept.filter((row) => row.level === 'chat');
  return kept;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatClock(ts: number | null): string {
  if (ts === null) return missing;
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function rowLine(row: ConsoleRow): string {
  const line = `${formatClock(row.ts)} ${levelTags[row.level].tag} ${row.label}`;
  return row.dim ? `${line} ${row.dim}` : line;
}

/** Whether the log follows new lines after the operator scrolled it. */
export function followsAfterScroll(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= autoScrollSlackPx;
}
