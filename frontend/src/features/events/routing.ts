// Routes one batch of the live stream into the stores. A batch changes the stores once per event but asks for
// the instance list at most once.
import type { UiEvent } from '../../lib/types.gen';
import { useSkippedProfilesStore } from '../../stores/app-stores';
import { useEventStore } from '../../stores/event-store';
import { useLiveStateStore } from '../../stores/live-state';
import { useCatalogDriftStore, useStopScheduleStore, useUpdateAvailabilityStore } from '../../stores/side-stores';

export const skippedProfilePrefix = 'a saved server was skipped because its profile could not be read: ';

/** The profile path of a skipped-profile notice (the reason in parentheses cut off), or null for any other text. */
export function skippedProfilePath(message: string): string | null {
  if (!message.startsWith(skippedProfilePrefix)) return null;
  const rest = message.slice(skippedProfilePrefix.length);
  const cut = rest.lastIndexOf(' (');
  return cut >= 0 ? rest.slice(0, cut) : rest;
}

// The lines the back end writes when something the operator asked for, or scheduled, did not happen:
// "<command> was refused: <reason>" from the instance, and "scheduled <task> failed for <slug>: <error>" (or
// "skipped", when no backup folder is set) from the schedule runner. They are events of the log kind, so only their wording tells them apart.
const refusedPattern = /^(Start|StopGraceful|StopForce|Install|Update) was refused: /;
const scheduledFailurePattern = /^scheduled [a-z ]+ (failed|skipped) for \S+: /;

/** Whether a console line reports a refused command or a failed scheduled task, which deserve a toast. */
export function isFailureNotice(message: string): boolean {
  return refusedPattern.test(message) || scheduledFailurePattern.test(message);
}

/** Appends one event to its instance and updates the side stores it speaks for. */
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
    case 'stop_scheduled':
      if (kind.deadline_ms !== null) useStopScheduleStore.getState().set(id, { deadlineMs: kind.deadline_ms, message: kind.message ?? null });
      break;
    case 'stop_cancelled':
      useStopScheduleStore.getState().clear(id);
      break;
  }
}

/**
 * Routes a batch; calls `invalidateList` once when any event in it changes what the list answers, and `notify`
 * with each line that reports a refused command or a failed scheduled task (it stays a console line too).
 */
export function routeBatch(batch: readonly UiEvent[], invalidateList: () => void, notify?: (instance: string, message: string) => void): void {
  let changesList = false;
  for (const event of batch) {
    const kind = event.kind;
    if (kind.type === 'state') {
      useLiveStateStore.getState().setState(event.instance, kind.state);
      changesList = true;
    } else if (kind.type === 'stop_scheduled' || kind.type === 'stop_cancelled') {
      changesList = true;
    } else if (kind.type === 'error' || kind.type === 'log') {
      const path = skippedProfilePath(kind.message);
      if (path !== null) {
        useSkippedProfilesStore.getState().add(path);
        continue;
      }
      if (notify && isFailureNotice(kind.message)) notify(event.instance, kind.message);
    }
    appendEvent(event);
  }
  if (changesList) invalidateList();
}
