// Every answer of the instance list prunes and corrects the live stores: the list wins over the stream.
import type { InstanceRow } from '../lib/types.gen';
import { useEventStore } from './event-store';
import { useLiveStateStore } from './live-state';
import { useCatalogDriftStore, useStopScheduleStore, useUpdateAvailabilityStore } from './side-stores';

export function reconcileWithList(rows: readonly InstanceRow[]): void {
  const ids = rows.map((row) => row.spec.id);
  useLiveStateStore.getState().reconcile(rows);
  useStopScheduleStore.getState().reconcile(rows);
  useEventStore.getState().reconcile(ids);
  useUpdateAvailabilityStore.getState().reconcile(ids);
  useCatalogDriftStore.getState().reconcile(ids);
}
