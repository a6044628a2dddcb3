// Answers the window's close request: save and close, keep the servers running, or stay.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { create } from 'zustand';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import { toast } from '../../lib/toast';
import type { AppExitRequested, InstanceRow } from '../../lib/types.gen';
import { windowEvents } from '../../lib/window-events';
import { openConfirm } from '../../stores/confirm';
import { guardedNavigate } from '../../stores/nav-guard';
import { playersOnline } from '../instances/queries';
import { gatesApi } from './api';
import { buildClosePrompt } from './close-prompt-text';

export const ackFailedText = 'Hostwarden could not confirm the close prompt, so it may save and stop your servers on its own in a few seconds.';
export const cancelFailedText = 'Hostwarden could not cancel the close, so the window may not ask again. Close it once more if you meant to.';

type StoppingStore = { stopping: boolean; set: (stopping: boolean) => void };
export const useStoppingStore = create<StoppingStore>((set) => ({ stopping: false, set: (stopping) => set({ stopping }) }));

/** Calls a command that cannot fail on the back end, once more at once when the call itself failed. */
async function twice(call: () => Promise<unknown>): Promise<unknown | null> {
  try {
    await call();
    return null;
  } catch {
    try {
      await call();
      return null;
    } catch (error) {
      return error;
    }
  }
}

async function runExit(command: () => Promise<boolean>) {
  useStoppingStore.getState().set(true);
  try {
    if (!(await command())) useStoppingStore.getState().set(false);
  } catch {
    // The back end asks again when it declined a keep-running close; the window is usable meanwhile.
    useStoppingStore.getState().set(false);
  }
}

export function handleExitRequest(counts: AppExitRequested, rows: readonly InstanceRow[] | undefined): void {
  void twice(gatesApi.exitAck).then((failure) => {
    if (failure !== null) toast('destructive', ackFailedText, { description: errorText(failure) });
  });
  const prompt = buildClosePrompt(counts, playersOnline(rows));
  const cancel = () =>
    void twice(gatesApi.exitCancel).then((failure) => {
      if (failure !== null) toast('destructive', cancelFailedText, { description: errorText(failure) });
    });
  guardedNavigate(
    () =>
      openConfirm({
        title: prompt.title,
        pre: prompt.text,
        danger: prompt.danger,
        label: prompt.primary,
        secondary: prompt.keepRunning ? { label: 'Keep servers running', onSelect: () => void runExit(gatesApi.closeKeepRunning) } : undefined,
        onConfirm: () => void runExit(gatesApi.shutdown),
        onCancel: cancel,
      }),
    cancel,
  );
}

export function ClosePromptController() {
  const client = useQueryClient();
  useEffect(() => {
    let stopped = false;
    let stop: (() => void) | null = null;
    windowEvents.appExitRequested
      .listen((counts) => handleExitRequest(counts, client.getQueryData<InstanceRow[]>(queryKeys.instancesList)))
      .then(
        (unlisten) => {
          if (stopped) unlisten();
          else stop = unlisten;
        },
        (error: unknown) => console.error('could not listen to close requests', error),
      );
    return () => {
      stopped = true;
      stop?.();
    };
  }, [client]);
  return <StoppingOverlay />;
}

function StoppingOverlay() {
  const stopping = useStoppingStore((s) => s.stopping);
  if (!stopping) return null;
  return (
    <div className="overlay overlay-blocking" role="alertdialog" aria-modal="true" aria-labelledby="stopping-title" data-testid="stopping-overlay">
      <div className="overlay-panel">
        <h2 id="stopping-title">Stopping servers</h2>
        <p className="muted">Each world is saved before its server stops. Hostwarden closes on its own once they are all down.</p>
      </div>
    </div>
  );
}
