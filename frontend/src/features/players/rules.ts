// How a roster row is named, moderated and timed.
import type { PlayerRow, UiEvent } from '../../lib/types.gen';

/** The id kick and ban send: the Steam id, else the game's own id; empty when the server reported neither. */
export function moderationId(row: PlayerRow): string {
  return row.userid !== '' ? row.userid : row.playerid;
}

export function idKind(row: PlayerRow): 'UID' | 'SteamID' {
  return moderationId(row) !== '' && row.userid === '' ? 'UID' : 'SteamID';
}

export function rowIdentity(row: PlayerRow): string {
  return row.playerid || row.userid || row.name;
}

export function matchesSearch(row: PlayerRow, search: string): boolean {
  const needle = search.trim().toLowerCase();
  return needle === '' || row.name.toLowerCase().includes(needle);
}

/** When the newest join of that exact name happened, or null when the event list holds none. */
export function joinedAt(events: readonly UiEvent[], name: string): number | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const kind = events[i].kind;
    if (kind.type === 'player_joined' && kind.name === name) return events[i].ts_ms;
  }
  return null;
}

export function formatSession(elapsedMs: number): string {
  const s = Math.max(0, Math.floor(elapsedMs / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

/**
 * Whether the list gained a join or leave after `seen` (the newest event at the previous look; null the first
 * time, when the whole list counts).
 */
export function rosterChanged(events: readonly UiEvent[], seen: UiEvent | null): boolean {
  for (let i = events.length - 1; i >= 0; i--) {
    if (events[i] === seen) return false;
    const type = events[i].kind.type;
    if (type === 'player_joined' || type === 'player_left') return true;
  }
  return false;
}
