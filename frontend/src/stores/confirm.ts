// The one confirm box of the page and the boxes waiting behind it, in order.
import type { ReactNode } from 'react';
import { create } from 'zustand';

export type ConfirmBox = {
  title: string;
  pre: ReactNode;
  detail?: ReactNode;
  mono?: string;
  post?: ReactNode;
  danger?: boolean;
  playerWarning?: { count: number; note?: string };
  label: string;
  secondary?: { label: string; onSelect: () => void };
  onConfirm: () => void;
  onCancel?: () => void;
};

type ConfirmStore = {
  confirmBox: ConfirmBox | null;
  confirmQueue: ConfirmBox[];
  openConfirm: (box: ConfirmBox) => void;
  closeConfirm: () => void;
  dismissConfirm: () => void;
};

export const useConfirmStore = create<ConfirmStore>((set, get) => ({
  confirmBox: null,
  confirmQueue: [],
  openConfirm: (box) => set((s) => (s.confirmBox ? { confirmQueue: [...s.confirmQueue, box] } : { confirmBox: box })),
  closeConfirm: () => set((s) => ({ confirmBox: s.confirmQueue[0] ?? null, confirmQueue: s.confirmQueue.slice(1) })),
  dismissConfirm: () => {
    const box = get().confirmBox;
    get().closeConfirm();
    box?.onCancel?.();
  },
}));

export const openConfirm = (box: ConfirmBox) => useConfirmStore.getState().openConfirm(box);

/** The wait of the program's graceful stop: the server is told "Server stopping in 30s" and shuts down 30 s later
 *  (the instance actor's shutdown wait, which this build does not let anyone change). */
export const shutdownWarningSecs = 30;

/** What a graceful stop (a stop, a restart, a restore or a restart to apply settings) does to connected players. */
export const stopWarningNote = `they get a ${shutdownWarningSecs}-second warning before the server stops.`;

/** "1 player online; …" / "3 players online; …", with the graceful stop's note unless another is given. */
export function playerWarningText(count: number, note?: string): string {
  return `${count} player${count === 1 ? '' : 's'} online; ${note ?? stopWarningNote}`;
}
