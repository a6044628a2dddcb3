// The small per-instance stores the event stream feeds besides the event list: armed stops, servers behind the
// remote build, settings catalog drift.
import { create } from 'zustand';
import type { InstanceRow } from '../lib/types.gen';
import { pruneRecord, withoutKey } from './live-state';

export type PendingStop = { deadlineMs: number; message: string | null };

type StopScheduleStore = {
  pending: Record<string, PendingStop>;
  set: (id: string, value: PendingStop) => void;
  clear: (id: string) => void;
  reconcile: (rows: readonly InstanceRow[]) => void;
};

export const useStopScheduleStore = create<StopScheduleStore>((set) => ({
  pending: {},
  set: (id, value) => set((s) => ({ pending: { ...s.pending, [id]: value } })),
  clear: (id) => set((s) => ({ pending: withoutKey(s.pending, id) })),
  // Rebuilt from the rows alone: the list is what the back end has armed.
  reconcile: (rows) => {
    const pending: Record<string, PendingStop> = {};
    for (const row of rows) {
      const stop = row.stop_scheduled;
      if (stop && stop.deadline_ms !== null) pending[row.spec.id] = { deadlineMs: stop.deadline_ms, message: stop.message ?? null };
    }
    set({ pending });
  },
}));

export type AvailableBuild = { installed: number | null; remote: number | null };

type UpdateAvailabilityStore = {
  available: Record<string, AvailableBuild>;
  setAvailable: (id: string, value: AvailableBuild) => void;
  clear: (id: string) => void;
  reconcile: (ids: readonly string[]) => void;
};

export const useUpdateAvailabilityStore = create<UpdateAvailabilityStore>((set) => ({
  available: {},
  setAvailable: (id, value) => set((s) => ({ available: { ...s.available, [id]: value } })),
  clear: (id) => set((s) => ({ available: withoutKey(s.available, id) })),
  reconcile: (ids) => {
    const keep = new Set(ids);
    set((s) => {
      const available = pruneRecord(s.available, keep);
      return available === s.available ? s : { available };
    });
  },
}));

export type CatalogDrift = { new_keys: string[]; removed_keys: string[]; changed_defaults: number };

type CatalogDriftStore = {
  byInstance: Record<string, CatalogDrift>;
  visited: Record<string, boolean>;
  dismissed: Record<string, boolean>;
  setDrift: (id: string, drift: CatalogDrift) => void;
  markVisited: (id: string) => void;
  dismiss: (id: string) => void;
  remove: (id: string) => void;
  reconcile: (ids: readonly string[]) => void;
};

export const useCatalogDriftStore = create<CatalogDriftStore>((set) => ({
  byInstance: {},
  visited: {},
  dismissed: {},
  setDrift: (id, drift) =>
    set((s) => ({
      byInstance: { ...s.byInstance, [id]: drift },
      visited: { ...s.visited, [id]: false },
      dismissed: { ...s.dismissed, [id]: false },
    })),
  markVisited: (id) => set((s) => ({ visited: { ...s.visited, [id]: true } })),
  dismiss: (id) => set((s) => ({ dismissed: { ...s.dismissed, [id]: true } })),
  remove: (id) =>
    set((s) => ({ byInstance: withoutKey(s.byInstance, id), visited: withoutKey(s.visited, id), dismissed: withoutKey(s.dismissed, id) })),
  reconcile: (ids) => {
    const keep = new Set(ids);
    set((s) => {
      const byInstance = pruneRecord(s.byInstance, keep);
      const visited = pruneRecord(s.visited, keep);
      const dismissed = pruneRecord(s.dismissed, keep);
      return byInstance === s.byInstance && visited === s.visited && dismissed === s.dismissed ? s : { byInstance, visited, dismissed };
    });
  },
}));
