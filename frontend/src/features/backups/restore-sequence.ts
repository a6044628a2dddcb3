// Restoring needs a stopped server: stop it when it runs, wait until it is stopped, restore, and start it again
// only when this sequence brought it to Stopped (whether or not the restore succeeded).
import { errorText } from '../../lib/result';
import type { RestoreReportDto } from '../../lib/types.gen';

export const restoreWaitMs = 120_000;
export const restorePollMs = 250;
export const restoreTimeoutText = 'The server did not reach Stopped before the restore timeout. The backup was not restored.';

export type RestoreSteps = {
  running: () => boolean;
  stop: () => Promise<unknown>;
  /** Whether the instance is stopped now: the live state, else a fresh list read (which the caller caches). */
  liveStopped: () => boolean;
  listedStopped: () => Promise<boolean>;
  restore: () => Promise<RestoreReportDto>;
  start: () => Promise<unknown>;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
};

export type RestoreOutcome = { report: RestoreReportDto | null; error: string | null; startError: string | null };

async function waitStopped(steps: RestoreSteps): Promise<void> {
  const deadline = steps.now() + restoreWaitMs;
  while (steps.now() < deadline) {
    if (steps.liveStopped()) return;
    if (await steps.listedStopped()) return;
    await steps.sleep(restorePollMs);
  }
  throw new Error(restoreTimeoutText);
}

export async function runRestore(steps: RestoreSteps): Promise<RestoreOutcome> {
  let stoppedByUs = false;
  const outcome: RestoreOutcome = { report: null, error: null, startError: null };
  try {
    if (steps.running()) {
      await steps.stop();
      await waitStopped(steps);
      stoppedByUs = true;
    }
    outcome.report = await steps.restore();
  } catch (error) {
    outcome.error = errorText(error) || 'Restore failed';
  }
  if (stoppedByUs) {
    try {
      await steps.start();
    } catch (error) {
      outcome.startError = errorText(error) || 'Restore finished, but the server failed to start back up';
    }
  }
  return outcome;
}
