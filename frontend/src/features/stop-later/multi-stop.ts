// A stop scheduled for several servers, 300 ms apart, that outlives the dialog. Its Cancel calls off only what
// this submit armed: requests not yet sent are dropped, and a cancel goes only to servers whose own request
// succeeded (or succeeds later); a stop another view armed on a server whose request failed is left alone.
import { staggered } from '../../instances/stagger';

export type MultiStopDeps = {
  stopIn: (id: string) => Promise<unknown>;
  cancel: (id: string) => void;
  onError: (error: unknown) => void;
};

export function dispatchStops(ids: readonly string[], deps: MultiStopDeps): { cancel: () => void } {
  const status = new Map<string, 'queued' | 'sent' | 'armed' | 'failed'>(ids.map((id) => [id, 'queued']));
  let cancelled = false;
  const timers = staggered(ids, (id) => {
    status.set(id, 'sent');
    deps.stopIn(id).then(
      () => {
        status.set(id, 'armed');
        if (cancelled) deps.cancel(id);
      },
      (error) => {
        status.set(id, 'failed');
        deps.onError(error);
      },
    );
  });
  return {
    cancel: () => {
      if (cancelled) return;
      cancelled = true;
      timers.forEach(clearTimeout);
      for (const [id, state] of status) if (state === 'armed') deps.cancel(id);
    },
  };
}
