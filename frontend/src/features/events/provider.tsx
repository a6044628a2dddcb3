// Starts the page's one live event stream on mount and stops it on unmount.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect, type ReactNode } from 'react';
import { Channel, hasShell, onLagged } from '../../lib/bridge';
import { dismissToast, toast } from '../../lib/toast';
import { queryKeys } from '../../lib/query-keys';
import type { InstanceRow, UiEvent } from '../../lib/types.gen';
import { useStreamStatusStore } from '../../stores/app-stores';
import { eventsApi } from './api';
import { batchTargetsOf, routeBatch } from './routing';
import { startEventStream, type StreamDeps } from './stream';
import { tapBatch } from './tap';

export function shellStreamDeps(): StreamDeps {
  return {
    createChannel: (handler) => new Channel<UiEvent[]>(handler),
    subscribe: (channel) => eventsApi.subscribe(channel as Channel<UiEvent[]>),
    unsubscribe: (subscription) => eventsApi.unsubscribe(subscription),
    status: useStreamStatusStore.getState(),
    showFailure: (id, text) => void toast('destructive', text, { id, duration: Infinity }),
    dismissFailure: (id) => dismissToast(id),
  };
}

/** A refused command or a failed scheduled task, as a toast on whatever view is open, led by the server's name. */
export function notifyFailure(client: QueryClient, instance: string, message: string): void {
  const name = client.getQueryData<InstanceRow[]>(queryKeys.instancesList)?.find((row) => row.spec.id === instance)?.spec.name;
  toast('destructive', name ? `${name}: ${message}` : message, { id: `failure-${instance}-${message}`, fix: true });
}

export function EventStreamProvider({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  useEffect(() => {
    if (!hasShell()) return;
    // Messages this page missed (its socket's queue overflowed) may have been state changes: ask again.
    let stopLag: (() => void) | null = null;
    let stopped = false;
    onLagged(() => void client.invalidateQueries()).then(
      (stop) => (stopped ? stop() : (stopLag = stop)),
      () => {},
    );
    const stopStream = startEventStream((batch) => {
      routeBatch(batch, batchTargetsOf(client, (instance, message) => notifyFailure(client, instance, message)));
      tapBatch(batch);
    }, shellStreamDeps());
    return () => {
      stopped = true;
      stopLag?.();
      stopStream();
    };
  }, [client]);
  return <>{children}</>;
}
