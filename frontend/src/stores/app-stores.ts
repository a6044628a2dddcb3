// Page-wide stores: what the main area shows, the skipped-profile notices, the live stream's status.
import { create } from 'zustand';

export type View = { view: 'dashboard' } | { view: 'server'; id: string } | { view: 'appsettings' };

type ViewStore = {
  view: View;
  showDashboard: () => void;
  showServer: (id: string) => void;
  showAppSettings: () => void;
};

export const useViewStore = create<ViewStore>((set) => ({
  view: { view: 'dashboard' },
  showDashboard: () => set({ view: { view: 'dashboard' } }),
  showServer: (id) => set({ view: { view: 'server', id } }),
  showAppSettings: () => set({ view: { view: 'appsettings' } }),
}));

type SkippedProfilesStore = {
  paths: string[];
  dismissed: boolean;
  add: (path: string) => void;
  dismiss: () => void;
};

export const useSkippedProfilesStore = create<SkippedProfilesStore>((set) => ({
  paths: [],
  dismissed: false,
  add: (path) => set((s) => ({ paths: s.paths.includes(path) ? s.paths : [...s.paths, path], dismissed: false })),
  dismiss: () => set({ dismissed: true }),
}));

export type StreamStatus = 'connecting' | 'connected' | 'failed';

type StreamStatusStore = {
  status: StreamStatus;
  failed: boolean;
  setConnecting: () => void;
  setSubscribed: () => void;
  setFailed: () => void;
};

export const useStreamStatusStore = create<StreamStatusStore>((set) => ({
  status: 'connecting',
  failed: true,
  setConnecting: () => set({ status: 'connecting', failed: true }),
  setSubscribed: () => set({ status: 'connected', failed: false }),
  setFailed: () => set({ status: 'failed', failed: true }),
}));
