// The instance list, read by every view that shows servers, and the effective state of one instance.
import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../lib/query-keys';
import type { InstanceRow, State } from '../lib/types.gen';
import { useEventStore } from '../stores/event-store';
import { useLiveStateStore } from '../stores/live-state';
import { instancesApi } from './api';

export const instancesListQuery = { queryKey: queryKeys.instancesList, queryFn: instancesApi.list };

export function useInstancesList() {
  return useQuery(instancesListQuery);
}

/** The live state store's entry when there is one, else the row's own state. */
export function effectiveState(row: InstanceRow, live: Record<string, State>): State {
  return live[row.spec.id] ?? row.state;
}

export function useEffectiveState(row: InstanceRow): State {
  return useLiveStateStore((s) => s.states[row.spec.id]) ?? row.state;
}

/** The players online of one instance by its latest metrics (0 when none). */
export function usePlayersOnline(id: string): number {
  return useEventStore((s) => s.metricsByInstance[id]?.latest?.players ?? 0);
}

/** Players online across every row whose effective state is running. */
export function playersOnline(rows: readonly InstanceRow[] | undefined): number {
  if (!rows) return 0;
  const live = useLiveStateStore.getState().states;
  const metrics = useEventStore.getState().metricsByInstance;
  let total = 0;
  for (const row of rows) if (effectiveState(row, live).state === 'running') total += metrics[row.spec.id]?.latest?.players ?? 0;
  return total;
}

export function useGameVersion(row: InstanceRow, running: boolean) {
  return useQuery({
    queryKey: queryKeys.gameVersion(row.spec.id, row.installed_buildid ?? null),
    queryFn: () => instancesApi.gameVersion(row.spec.id),
    enabled: running,
    staleTime: Infinity,
    // Only a running server can answer: a refetch that an invalidation started as the server crashed (a crash
    // loop does so at every turn) fails for that reason alone, which the state already shows.
    meta: { quietFailure: () => effectiveState(row, useLiveStateStore.getState().states).state !== 'running' },
  });
}
