// A batch of one action over several servers, sent 300 ms apart. Leaving the page cancels the sends not yet
// made; the calls already sent run on, and the page that is gone clears no mark.
import { useEffect, useRef, useState } from 'react';
import { describeError } from '../../lib/toast';
import { staggered } from '../../instances/stagger';

export function useBatch(action: (id: string) => Promise<unknown>) {
  const [running, setRunning] = useState(false);
  const busy = useRef(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      timers.current.forEach(clearTimeout);
      timers.current = [];
    };
  }, []);
  const run = (ids: readonly string[]) => {
    if (busy.current || ids.length === 0) return;
    busy.current = true;
    setRunning(true);
    let answered = 0;
    const settle = () => {
      answered++;
      if (answered === ids.length && mounted.current) {
        busy.current = false;
        setRunning(false);
      }
    };
    timers.current = staggered(ids, (id) => {
      action(id).catch(describeError).finally(settle);
    });
  };
  return { running, busy: () => busy.current, run };
}
