// The application's own update: an offered release, a finished update, an install in progress, and the
// What's new dialog.
import { create } from 'zustand';
import type { AppUpdateInstallState } from '../lib/types.gen';

export type OfferedRelease = { version: string; notes: string | null };
export type WhatsNewTarget = 'offer' | 'running';

type UpdateStore = {
  available: OfferedRelease | null;
  offerDismissed: boolean;
  updatedTo: string | null;
  install: AppUpdateInstallState | null;
  whatsNewOpen: boolean;
  whatsNewTarget: WhatsNewTarget;
  setAvailable: (value: OfferedRelease | null) => void;
  dismissOffer: () => void;
  setUpdatedTo: (version: string | null) => void;
  setInstall: (state: AppUpdateInstallState | null) => void;
  openWhatsNew: (target?: WhatsNewTarget) => void;
  closeWhatsNew: () => void;
};

export const useUpdateStore = create<UpdateStore>((set) => ({
  available: null,
  offerDismissed: false,
  updatedTo: null,
  install: null,
  whatsNewOpen: false,
  whatsNewTarget: 'offer',
  setAvailable: (value) => set({ available: value, offerDismissed: false }),
  dismissOffer: () => set({ offerDismissed: true }),
  setUpdatedTo: (version) => set({ updatedTo: version }),
  setInstall: (state) => set({ install: state }),
  openWhatsNew: (target = 'offer') => set({ whatsNewOpen: true, whatsNewTarget: target }),
  closeWhatsNew: () => set({ whatsNewOpen: false }),
}));
