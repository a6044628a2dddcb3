// The servers the live stream reported behind Steam's build, until an update is sent or the server is deleted.
// Only the stream tells this, so this store is its one owner; a view shows an entry only for a listed instance.
import { create } from 'zustand';
import { withoutKey } from './records';

export type AvailableBuild = { installed: number | null; remote: number | null };

type UpdateAvailabilityStore = {
  available: Record<string, AvailableBuild>;
  setAvailable: (id: string, value: AvailableBuild) => void;
  clear: (id: string) => void;
};

export const useUpdateAvailabilityStore = create<UpdateAvailabilityStore>((set) => ({
  available: {},
  setAvailable: (id, value) => set((s) => ({ available: { ...s.available, [id]: value } })),
  clear: (id) => set((s) => ({ available: withoutKey(s.available, id) })),
}));
