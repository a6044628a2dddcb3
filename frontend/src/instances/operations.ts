// One mutation per instance operation, with its toasts and its effect on the cache and the live stores.
// Failures go to the caller (most pass `describeError`); Restart and Update answering false are not failures.
import { useMutation, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { invalidateInstances } from '../lib/query-client';
import { perInstanceKeys, queryKeys } from '../lib/query-keys';
import type { InstanceRow } from '../lib/types.gen';
import { toast } from '../lib/toast';
import { useEventStore } from '../stores/event-store';
import { useCatalogDriftStore } from '../stores/catalog-drift';
import { useUpdateAvailabilityStore } from '../stores/game-updates';
import { instancesApi } from './api';

/** Neither "it wasn't running" alone: a false answer also means an explicit stop took precedence. */
export const restartNotDoneText = 'The server was not restarted: it was not running, or a stop took precedence.';
export const stopCancelledText = 'Shutdown cancelled.';
export const noStopToCancelText = 'No stop was scheduled to cancel. The server may already be stopping.';
export const checkingSteamText = 'Checking Steam for updates…';
export const alreadyCurrentText = 'Already up to date. Nothing was downloaded or restarted.';

function useRefreshing<A>(run: (arg: A) => Promise<unknown>) {
  const client = useQueryClient();
  return useMutation({ mutationFn: run, onSuccess: () => invalidateInstances(client) });
}

export const useStart = () => useRefreshing(instancesApi.start);
export const useStop = () => useRefreshing(instancesApi.stop);
export const useForceStop = () => useRefreshing(instancesApi.forceStop);
export const useInstall = () => useRefreshing(instancesApi.install);
export const useVerify = () => useRefreshing(instancesApi.verify);
export const useSetAutoRestart = () =>
  useRefreshing(({ id, enabled }: { id: string; enabled: boolean }) => instancesApi.setAutoRestart(id, enabled));

export function useRestart() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: instancesApi.restart,
    onSuccess: (restarted) => {
      if (!restarted) toast('info', restartNotDoneText);
      return invalidateInstances(client);
    },
  });
}

export type StopLaterArgs = { id: string; secs: number; message: string | null; announce: boolean };

export const useStopLater = () =>
  useMutation({ mutationFn: ({ id, secs, message, announce }: StopLaterArgs) => instancesApi.stopIn(id, secs, message, announce) });

export function useStopCancel() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: instancesApi.stopCancel,
    onSuccess: (cancelled) => {
      if (cancelled) toast('success', stopCancelledText);
      else toast('info', noStopToCancelText);
      return invalidateInstances(client);
    },
  });
}

function useUpdateWith(run: (id: string) => Promise<boolean>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: run,
    onMutate: () => void toast('info', checkingSteamText),
    onSuccess: (dispatched, id) => {
      useUpdateAvailabilityStore.getState().clear(id);
      if (!dispatched) {
        toast('info', alreadyCurrentText);
        return;
      }
      return invalidateInstances(client);
    },
  });
}

export const useUpdate = () => useUpdateWith(instancesApi.update);
export const useUpdateNow = () => useUpdateWith(instancesApi.updateNow);

export function useUpdateAll() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: instancesApi.updateAll,
    onSuccess: (ids) => {
      const store = useUpdateAvailabilityStore.getState();
      ids.forEach((id) => store.clear(id));
      return invalidateInstances(client);
    },
  });
}

export const useUpdateCheckNow = () => useMutation({ mutationFn: instancesApi.updateCheckNow });

/** Forgets everything the client holds of a deleted instance, so a later instance with the same id starts clean. */
export function forgetInstance(client: QueryClient, id: string): void {
  // Its row, and with it its state and armed stop, goes now; the list's next answer would not have it either.
  client.setQueryData<InstanceRow[]>(queryKeys.instancesList, (rows) => rows?.filter((row) => row.spec.id !== id));
  useEventStore.getState().remove(id);
  useUpdateAvailabilityStore.getState().clear(id);
  useCatalogDriftStore.getState().remove(id);
  for (const key of perInstanceKeys(id)) client.removeQueries({ queryKey: key });
}

export function useDelete() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: instancesApi.remove,
    onSuccess: (_answer, id) => {
      forgetInstance(client, id);
      return invalidateInstances(client);
    },
  });
}

/** Reveals the newest server log; answers its path, or null when the back end knows none (nothing is opened). */
export const useCrashLog = () =>
  useMutation({
    mutationFn: async (id: string) => {
      const path = await instancesApi.crashLogPath(id);
      if (path !== null) await instancesApi.revealPath(path);
      return path;
    },
  });

export const useRevealFolder = () => useMutation({ mutationFn: (installDir: string) => instancesApi.revealPath(installDir) });
