// The operator's log of one server: the events the stream delivered, filtered, with Save world, Copy log and
// the broadcast bar. It scrolls with new lines unless the operator scrolled away from the bottom.
import { useMutation } from '@tanstack/react-query';
import { Terminal } from 'lucide-react';
import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ChoiceGroup, Toggle } from '../../components/controls';
import { EmptyState, TableSkeleton } from '../../components/layout';
import { describeError, toast } from '../../lib/toast';
import type { State } from '../../lib/types.gen';
import { useEventStore } from '../../stores/event-store';
import { useInstancesList } from '../../instances/queries';
import { consoleApi } from './api';
import { BroadcastBar } from '../../instances/broadcast-bar';
import { consoleRows, followsAfterScroll, formatClock, levelTags, maxShownRows, rowLine, type ConsoleFilter } from './rows';

const noEvents: never[] = [];

export function ConsoleTab({ id, state }: { id: string; state: State }) {
  const running = state.state === 'running';
  const list = useInstancesList();
  const events = useEventStore((s) => s.byInstance[id]) ?? noEvents;
  const [filter, setFilter] = useState<ConsoleFilter>('all');
  const [follow, setFollow] = useState(true);
  const filterChange = useRef(false);
  const area = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => consoleRows(events, filter), [events, filter]);
  const shown = rows.slice(-maxShownRows);
  const save = useMutation({ mutationFn: () => consoleApi.saveWorld(id) });

  const toBottom = () => {
    const el = area.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  useLayoutEffect(() => {
    if (follow) toBottom();
  }, [shown.length, rows, follow]);

  const onScroll = () => {
    if (filterChange.current) {
      filterChange.current = false;
      return;
    }
    const el = area.current;
    if (el) setFollow(followsAfterScroll(el.scrollHeight, el.scrollTop, el.clientHeight));
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(rows.map(rowLine).join('\n'));
      toast('info', 'Log copied');
    } catch {
      toast('destructive', 'Could not copy automatically');
    }
  };

  let body;
  if (list.isError)
    body = (
      <div className="alert alert-error" role="alert">
        <strong>Can’t reach the agent</strong>
        <p>The console can’t load right now.</p>
      </div>
    );
  else if (list.isPending) body = <TableSkeleton rows={8} />;
  else if (shown.length === 0)
    body =
      filter === 'all' ? (
        <EmptyState icon={<Terminal size={20} />} title="No events yet" description="Events appear here while the server is running." />
      ) : (
        <EmptyState icon={<Terminal size={20} />} title="No matching events" description="Try a different filter." />
      );
  else
    body = shown.map((row) => (
      <div key={row.key} className="console-row" data-testid="console-row">
        <span className="faint">{formatClock(row.ts)}</span> <span style={{ color: levelTags[row.level].colour, whiteSpace: 'pre' }}>{levelTags[row.level].tag}</span> <span>{row.label}</span>
        {row.dim && <span className="faint"> {row.dim}</span>}
      </div>
    ));

  return (
    <div className="card console-card" data-testid="console-tab">
      <div className="console-toolbar">
        <ChoiceGroup
          label="Level filter"
          size="small"
          value={filter}
          onChange={(next) => {
            if (next === filter) return;
            filterChange.current = true;
            setFilter(next);
          }}
          options={[
            { value: 'all', label: 'All' },
            { value: 'warnings', label: 'Warnings' },
            { value: 'chat', label: 'Chat' },
          ]}
        />
        <div className="console-tools">
          <button
            className="btn btn-small"
            disabled={!running || save.isPending}
            onClick={() => save.mutate(undefined, { onSuccess: () => void toast('success', 'World saved'), onError: describeError })}
          >
            {save.isPending ? 'Saving…' : 'Save world'}
          </button>
          <button className="btn btn-small" disabled={shown.length === 0} onClick={() => void copy()}>
            Copy log
          </button>
          <label className="console-follow">
            <Toggle
              size="small"
              label="Auto-scroll"
              checked={follow}
              onChange={(on) => {
                setFollow(on);
                if (on) toBottom();
              }}
            />
            Auto-scroll
          </label>
        </div>
      </div>
      <div className="console-log mono" ref={area} onScroll={onScroll} data-testid="console-log">
        {body}
      </div>
      <BroadcastBar
        id={id}
        disabled={!running}
        hint="Broadcasting is disabled while the server is not running."
        onSent={() => {
          setFollow(true);
          toBottom();
        }}
      />
    </div>
  );
}
