// Routes one batch of the live stream: an instance's state and armed stop into the instance list's cache entry
// (their one owner), everything else into the stores that only the stream fills. A batch writes the list once and
// asks for it at most once.
import type { QueryClient } from '@tanstack/react-query';
import { invalidateInstances } from '../../lib/query-client';
import type { UiEvent } from '../../lib/types.gen';
import { patchListedRows, type RowPatch } from '../../instances/queries';
import { useSkippedProfilesStore } from '../../stores/app-stores';
import { useCatalogDriftStore } from '../../stores/catalog-drift';
import { useEventStore } from '../../stores/event-store';
import { useUpdateAvailabilityStore } from '../../stores/game-updates';

/** Where a batch goes besides the stores: the instance list's cache entry, and the operator's toasts. */
export type BatchTargets = {
  /** Writes the batch's states and armed stops into the cached rows. */
  patchList: (patches: ReadonlyMap<string, RowPatch>) => void;
  /** Asks for the list again. */
  invalidateList: () => void;
  /** A line that reports a refused command or a failed scheduled task, which deserves a toast. */
  notify?: (instance: string, message: string) => void;
};

export function batchTargetsOf(client: QueryClient, notify?: BatchTargets['notify']): BatchTargets {
  return { patchList: (patches) => patchListedRows(client, patches), invalidateList: () => void invalidateInstances(client), notify };
}

/** Appends one event to its instance and updates the stream-only store it speaks for. */
export function appendEvent(event: UiEvent): void {
  const id = event.instance;
  useEventStore.getState().append(id, event);
  const kind = event.kind;
  switch (kind.type) {
    case 'update_available':
      useUpdateAvailabilityStore.getState().setAvailable(id, { installed: kind.installed, remote: kind.remote });
      break;
    case 'catalog_drift':
      useCatalogDriftStore.getState().setDrift(id, { new_keys: kind.new_keys, removed_keys: kind.removed_keys, changed_defaults: kind.changed_defaults });
      break;
  }
}

/**
 * Routes a batch; writes its states and armed stops into the list once, asks for the list once when any event in
 * it changes what the list answers, and notifies each line that reports a refused command or a failed scheduled
 * task (it stays a console line too). A skipped-profile notice goes to the banner only.
 */
export function routeBatch(batch: readonly UiEvent[], targets: BatchTargets): void {
  const patches = new Map<string, RowPatch>();
  const patch = (id: string, change: RowPatch) => patches.set(id, { ...patches.get(id), ...change });
  let changesList = false;
  for (const event of batch) {
    const kind = event.kind;
    if (kind.type === 'state') {
      patch(event.instance, { state: kind.state });
      changesList = true;
    } else if (kind.type === 'stop_scheduled') {
      if (kind.deadline_ms !== null) patch(event.instance, { stop_scheduled: { deadline_ms: kind.deadline_ms, message: kind.message } });
      changesList = true;
    } else if (kind.type === 'stop_cancelled') {
      patch(event.instance, { stop_scheduled: null });
      changesList = true;
    } else if (kind.type === 'error' || kind.type === 'log') {
      if (kind.notice === 'profile_skipped') {
        if (kind.profile_path !== null) useSkippedProfilesStore.getState().add(kind.profile_path);
        continue;
      }
      if (kind.notice === 'command_refused' || kind.notice === 'scheduled_task_failed') targets.notify?.(event.instance, kind.message);
    }
    appendEvent(event);
  }
  targets.patchList(patches);
  if (changesList) targets.invalidateList();
}
