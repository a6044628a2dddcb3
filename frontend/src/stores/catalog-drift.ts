// The settings catalog drift the live stream reported per server (only the stream tells it, so this store is its
// one owner), and whether the operator has seen or dismissed its notice.
import { create } from 'zustand';
import { withoutKey } from './records';

export type CatalogDrift = { new_keys: string[]; removed_keys: string[]; changed_defaults: number };

type CatalogDriftStore = {
  byInstance: Record<string, CatalogDrift>;
  visited: Record<string, boolean>;
  dismissed: Record<string, boolean>;
  setDrift: (id: string, drift: CatalogDrift) => void;
  markVisited: (id: string) => void;
  dismiss: (id: string) => void;
  remove: (id: string) => void;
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
}));
