// The install overlay's words for each phase of an application update.
import { formatBytes } from '../../lib/format';
import type { AppUpdateInstallState } from '../../lib/types.gen';

export type PhaseView = { title: string; body: string; dismissible: boolean; cancellable: boolean };

export function phaseView(state: AppUpdateInstallState): PhaseView {
  switch (state.phase) {
    case 'checking':
      return {
        title: 'Preparing the update',
        body: 'Hostwarden is asking your update channel for the newest build. Nothing has changed yet, and your servers are still running.',
        dismissible: false,
        cancellable: true,
      };
    case 'downloading':
      return {
        title: 'Downloading the update',
        body: 'Hostwarden checks the download against the release signature before anything is installed. Your servers are still running.',
        dismissible: false,
        cancellable: true,
      };
    case 'draining':
      return {
        title: 'Saving and stopping your servers',
        body: 'Every world is saved before its server stops, exactly like closing Hostwarden. The update installs once they are all down.',
        dismissible: false,
        cancellable: false,
      };
    case 'installing':
      return {
        title: 'Installing the update',
        body: 'Your servers are down and saved. Hostwarden closes and reopens on its own when the installer is finished.',
        dismissible: false,
        cancellable: false,
      };
    case 'readyToRestart':
      return {
        title: 'Update installed',
        body: 'Start Hostwarden again to finish. Your servers were saved and stopped before the installer ran.',
        dismissible: true,
        cancellable: false,
      };
    case 'failed':
      return {
        title: state.cancelled ? 'Update cancelled' : 'The update was not installed',
        body: state.message,
        dismissible: true,
        cancellable: false,
      };
  }
}

/** The words once the program has ended for the new build to take over. */
export const goneView: PhaseView = {
  title: 'Hostwarden has closed',
  body: 'Your servers were saved and stopped before the update was installed. The new build starts on its own; you can close this tab.',
  dismissible: false,
  cancellable: false,
};

/** The download's progress line ("" while nothing arrived) and the bar's fill in percent (null: no bar). */
export function downloadProgress(received: number | null, total: number | null): { line: string; percent: number | null } {
  const percent = total && total > 0 ? Math.min(100, ((received ?? 0) / total) * 100) : null;
  if (!received) return { line: '', percent };
  if (!total) return { line: `${formatBytes(received)} downloaded`, percent };
  return { line: `${formatBytes(received)} of ${formatBytes(total)}`, percent };
}
