// The amber chip of an armed stop: the time left, and one click to call it off.
import { useEffect } from 'react';
import { formatCountdown } from '../lib/format';
import { useNow } from '../lib/use-now';
import { describeError } from '../lib/toast';
import { useStopCancel } from './operations';
import { useCachedRow } from './queries';

/** The chip's text, or null when it does not show. */
export function countdownText(deadlineMs: number | undefined, running: boolean, nowMs: number, cancelling: boolean): string | null {
  if (!running || deadlineMs === undefined || deadlineMs <= nowMs) return null;
  return `Stopping in ${formatCountdown(deadlineMs - nowMs)} · ${cancelling ? 'Cancelling…' : 'Cancel'}`;
}

export function StopCountdownChip({ id, running }: { id: string; running: boolean }) {
  const deadline = useCachedRow(id)?.stop_scheduled?.deadline_ms ?? undefined;
  const cancel = useStopCancel();
  // Ticks while a stop is armed; the chip itself hides once the deadline has passed.
  const [now, refreshNow] = useNow(running && deadline !== undefined, 1000);
  const text = countdownText(deadline, running, now, cancel.isPending);
  // A new deadline is measured against the clock at once, not at the next tick.
  useEffect(refreshNow, [deadline, refreshNow]);
  if (!text) return null;
  return (
    <button
      className="countdown-chip"
      disabled={cancel.isPending}
      aria-label={cancel.isPending ? 'Cancelling scheduled stop' : 'Cancel scheduled stop'}
      onClick={() => cancel.mutate(id, { onError: describeError })}
    >
      {text}
    </button>
  );
}
