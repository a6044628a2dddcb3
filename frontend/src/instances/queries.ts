// The instance list, read by every view that shows servers. Its cache entry is the one owner of each instance's
// state and armed stop: the live stream writes its state and stop events into the cached rows (patchListedRows),
// and every answer of the list replaces them.
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { queryKeys } from '../lib/query-keys';
import type { InstanceRow, State } from '../lib/types.gen';
import { useEventStore } from '../stores/event-store';
import { instancesApi } from './api';

export const instancesListQuery = { queryKey: queryKeys.instancesList, queryFn: instancesApi.list };

export function useInstancesList() {
  return useQuery(instancesListQuery);
}

/** The cached row of one instance, when the list has it. */
export function cachedRow(client: QueryClient, id: string): InstanceRow | undefined {
  return client.getQueryData<InstanceRow[]>(queryKeys.instancesList)?.find((row) => row.spec.id === id);
}

/** The cached state of one instance, when the list has it. */
export function cachedState(client: QueryClient, id: string): State | undefined {
  return cachedRow(client, id)?.state;
}

/** One instance's cached row, re-rendering when that row changes; it never fetches (the list's own views do). */
export function useCachedRow(id: string): InstanceRow | undefined {
  return useQuery({ ...instancesListQuery, enabled: false, select: (rows: InstanceRow[]) => rows.find((row) => row.spec.id === id) }).data;
}

/** The state the cache holds now for a row's instance (a row kept aside goes stale), else the row's own. */
export function useCurrentState(row: InstanceRow): State {
  return useCachedRow(row.spec.id)?.state ?? row.state;
}

/** What the live stream says of one instance: a new state, an armed stop (null when called off). */
export type RowPatch = { state?: State; stop_scheduled?: InstanceRow['stop_scheduled'] };

/** Writes the stream's news into the cached rows at once; an instance the list does not have yet is left to its next answer. */
export function patchListedRows(client: QueryClient, patches: ReadonlyMap<string, RowPatch>): void {
  if (patches.size === 0) return;
  client.setQueryData<InstanceRow[]>(queryKeys.instancesList, (rows) =>
    rows?.map((row) => {
      const patch = patches.get(row.spec.id);
      return patch ? { ...row, ...patch } : row;
    }),
  );
}

/** The players online of one instance by its latest metrics (0 when none). */
export function usePlayersOnline(id: string): number {
  return useEventStore((s) => s.metricsByInstance[id]?.latest?.players ?? 0);
}

/** Players online across every row whose effective state is running. */
export function playersOnline(rows: readonly InstanceRow[] | undefined): number {
  if (!rows) return 0;
  const metrics = useEventStore.getState().metricsByInstance;
  let total = 0;
  for (const row of rows) if (row.state.state === 'running') total += metrics[row.spec.id]?.latest?.players ?? 0;
  return total;
}

export function useGameVersion(row: InstanceRow, running: boolean) {
  const client = useQueryClient();
  return useQuery({
    queryKey: queryKeys.gameVersion(row.spec.id, row.installed_buildid ?? null),
    queryFn: () => instancesApi.gameVersion(row.spec.id),
    enabled: running,
    staleTime: Infinity,
    // Only a running server can answer: a refetch that an invalidation started as the server crashed (a crash
    // loop does so at every turn) fails for that reason alone, which the state already shows.
    meta: { quietFailure: () => (cachedState(client, row.spec.id) ?? row.state).state !== 'running' },
  });
}
