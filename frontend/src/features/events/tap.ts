// Listeners on the batches the page's own stream receives, for diagnostics and the end-to-end tests (which
// otherwise would have to replace the page's subscription with their own).
import type { UiEvent } from '../../lib/types.gen';
import { useStreamStatusStore } from '../../stores/app-stores';

const taps = new Set<(batch: UiEvent[]) => void>();

export function tapBatch(batch: UiEvent[]): void {
  taps.forEach((tap) => tap(batch));
}

/** Resolves, once the stream is connected, with the function that removes the listener. */
export function tapEvents(handler: (batch: UiEvent[]) => void): Promise<() => void> {
  taps.add(handler);
  const stop = () => void taps.delete(handler);
  if (useStreamStatusStore.getState().status === 'connected') return Promise.resolve(stop);
  return new Promise((resolve) => {
    const unsubscribe = useStreamStatusStore.subscribe((s) => {
      if (s.status !== 'connected') return;
      unsubscribe();
      resolve(stop);
    });
  });
}
