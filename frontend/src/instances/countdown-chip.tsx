// The amber chip of an armed stop: the time left, and one click to call it off.
import { useEffect, useState } from 'react';
import { formatCountdown } from '../lib/format';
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
  const [now, setNow] = useState(() => Date.now());
  const text = countdownText(deadline, running, now, cancel.isPending);
  const showing = text !== null;
  useEffect(() => {
    if (!showing) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [showing]);
  // The chip goes by itself when the deadline passes: re-check when the deadline changes as well.
  useEffect(() => setNow(Date.now()), [deadline]);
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
