// Which instance the stop-later dialog is open for; any view can open it, the dashboard mounts it.
import { create } from 'zustand';

export type StopLaterTarget = { ids: string[]; names: string[]; players: number };

type InstanceDialogsStore = {
  stopLater: StopLaterTarget | null;
  openStopLater: (target: StopLaterTarget) => void;
  closeStopLater: () => void;
};

export const useInstanceDialogsStore = create<InstanceDialogsStore>((set) => ({
  stopLater: null,
  openStopLater: (target) => set({ stopLater: target }),
  closeStopLater: () => set({ stopLater: null }),
}));
