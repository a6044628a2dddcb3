// The latest state of each instance seen on the event stream; the list answer wins when they disagree.
import { create } from 'zustand';
import type { InstanceRow, State } from '../lib/types.gen';

type LiveStateStore = {
  states: Record<string, State>;
  setState: (id: string, state: State) => void;
  remove: (id: string) => void;
  reconcile: (rows: readonly InstanceRow[]) => void;
};

/** Field-by-field equality of two JSON values. */
export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((key) => deepEqual((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

export const useLiveStateStore = create<LiveStateStore>((set, get) => ({
  states: {},
  setState: (id, state) => set((s) => ({ states: { ...s.states, [id]: state } })),
  remove: (id) => {
    if (!(id in get().states)) return;
    set((s) => {
      const { [id]: _gone, ...rest } = s.states;
      return { states: rest };
    });
  },
  reconcile: (rows) => {
    const current = get().states;
    const ids = Object.keys(current);
    if (ids.length === 0) return;
    const byId = new Map(rows.map((row) => [row.spec.id, row.state]));
    let changed = false;
    const next: Record<string, State> = {};
    for (const id of ids) {
      const listed = byId.get(id);
      if (!listed) {
        changed = true;
        continue;
      }
      if (deepEqual(current[id], listed)) next[id] = current[id];
      else {
        next[id] = listed;
        changed = true;
      }
    }
    if (changed) set({ states: next });
  },
}));

/** Drops the entries of ids not in `keep`; the same object when nothing goes, so selectors see no change. */
export function pruneRecord<V>(record: Record<string, V>, keep: ReadonlySet<string>): Record<string, V> {
  const ids = Object.keys(record);
  if (ids.every((id) => keep.has(id))) return record;
  const next: Record<string, V> = {};
  for (const id of ids) if (keep.has(id)) next[id] = record[id];
  return next;
}

export function withoutKey<V>(record: Record<string, V>, id: string): Record<string, V> {
  if (!(id in record)) return record;
  const { [id]: _gone, ...rest } = record;
  return rest;
}
