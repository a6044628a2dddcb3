// The wall clock as React state, ticking only while something on screen counts with it.
import { useCallback, useEffect, useState } from 'react';

/**
 * `Date.now()`, read again every `periodMs` while `active` and once whenever it turns active; `refresh` reads it
 * at once, for a view whose figure changed for another reason.
 */
export function useNow(active: boolean, periodMs: number): [number, () => void] {
  const [now, setNow] = useState(() => Date.now());
  const refresh = useCallback(() => setNow(Date.now()), []);
  useEffect(() => {
    if (!active) return;
    refresh();
    const timer = setInterval(refresh, periodMs);
    return () => clearInterval(timer);
  }, [active, periodMs, refresh]);
  return [now, refresh];
}
