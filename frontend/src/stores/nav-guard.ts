// Unsaved server settings guard every change of view: the operator is asked before the edits are dropped.
import { create } from 'zustand';
import { openConfirm } from './confirm';

type NavGuardStore = {
  dirty: boolean;
  setDirty: (flag: boolean) => void;
  guardedNavigate: (action: () => void, onCancel?: () => void) => void;
};

export const useNavGuardStore = create<NavGuardStore>((set, get) => ({
  dirty: false,
  setDirty: (flag) => set({ dirty: flag }),
  guardedNavigate: (action, onCancel) => {
    if (!get().dirty) {
      action();
      return;
    }
    openConfirm({
      title: 'Discard unsaved settings changes?',
      pre: 'Switching tabs now discards the edits you haven’t saved on the Settings tab.',
      label: 'Discard changes',
      onConfirm: action,
      onCancel,
    });
  },
}));

export const guardedNavigate = (action: () => void, onCancel?: () => void) => useNavGuardStore.getState().guardedNavigate(action, onCancel);
