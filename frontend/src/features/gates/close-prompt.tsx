// Answers the window's close request: save and close, keep the servers running, or stay.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { create } from 'zustand';
import { queryKeys } from '../../lib/query-keys';
import { onEventConnectionClosed, programReachable } from '../../lib/bridge';
import { errorText } from '../../lib/result';
import { toast } from '../../lib/toast';
import type { AppExitRequested, InstanceRow } from '../../lib/types.gen';
import { windowEvents } from '../../lib/window-events';
import { openConfirm } from '../../stores/confirm';
import { guardedNavigate } from '../../stores/nav-guard';
import { playersOnline } from '../../instances/queries';
import { gatesApi } from './api';
import { buildClosePrompt } from './close-prompt-text';

export const ackFailedText = 'Hostwarden could not confirm the close prompt, so it may save and stop your servers on its own in a few seconds.';
export const cancelFailedText = 'Hostwarden could not cancel the close, so the window may not ask again. Close it once more if you meant to.';

/** The exit under way: servers stopped first, or left running; null when none. */
export type ExitMode = 'stop' | 'keep';
type StoppingStore = { mode: ExitMode | null; gone: boolean; set: (mode: ExitMode | null) => void; setGone: () => void };
export const useStoppingStore = create<StoppingStore>((set) => ({
  mode: null,
  gone: false,
  set: (mode) => set({ mode, gone: false }),
  setGone: () => set({ gone: true }),
}));

// The overlay's words per exit, and once the program has gone (a browser tab outlives it; the window does not).
export const exitTexts: Record<ExitMode, { heading: string; text: string; goneText: string }> = {
  stop: {
    heading: 'Stopping servers',
    text: 'Each world is saved before its server stops. Hostwarden closes on its own once they are all down.',
    goneText: 'Its servers were saved and stopped. You can close this tab.',
  },
  keep: {
    heading: 'Closing Hostwarden',
    text: 'Each world is saved now and its server keeps running, so players stay connected. Hostwarden closes on its own in a moment.',
    goneText: 'Your servers keep running. Hostwarden reconnects to them the next time it starts. You can close this tab.',
  },
};
export const goneHeading = 'Hostwarden has closed';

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

async function runExit(mode: ExitMode, command: () => Promise<boolean>) {
  useStoppingStore.getState().set(mode);
  try {
    if (!(await command())) useStoppingStore.getState().set(null);
  } catch {
    // The back end asks again when it declined a keep-running close; the window is usable meanwhile.
    useStoppingStore.getState().set(null);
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
        secondary: prompt.keepRunning ? { label: 'Keep servers running', onSelect: () => void runExit('keep', gatesApi.closeKeepRunning) } : undefined,
        onConfirm: () => void runExit('stop', gatesApi.shutdown),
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

export function StoppingOverlay() {
  const mode = useStoppingStore((s) => s.mode);
  const gone = useStoppingStore((s) => s.gone);
  useEffect(() => {
    if (mode === null) return;
    // The event connection ends when the program does; one that cannot be opened again means it has gone.
    return onEventConnectionClosed(() => {
      void programReachable().then((reachable) => {
        if (!reachable && useStoppingStore.getState().mode !== null) useStoppingStore.getState().setGone();
      });
    });
  }, [mode]);
  if (mode === null) return null;
  const texts = exitTexts[mode];
  return (
    <div className="overlay overlay-blocking" role="alertdialog" aria-modal="true" aria-labelledby="stopping-title" data-testid="stopping-overlay">
      <div className="overlay-panel">
        <h2 id="stopping-title">{gone ? goneHeading : texts.heading}</h2>
        <p className="muted">{gone ? texts.goneText : texts.text}</p>
      </div>
    </div>
  );
}
