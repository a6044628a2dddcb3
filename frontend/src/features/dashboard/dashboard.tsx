// The dashboard's place in the frame: one line per server until the cards arrive.
import { Server } from 'lucide-react';
import { EmptyState, PageHeader } from '../../components/layout';
import { Sparkline } from '../../components/lazy';
import { useEventStore } from '../../stores/event-store';
import type { InstanceRow } from '../../lib/types.gen';
import { useViewStore } from '../../stores/app-stores';
import { guardedNavigate } from '../../stores/nav-guard';
import { StopCountdownChip } from '../instances/countdown-chip';
import { InstanceContextMenu } from '../instances/instance-menu';
import { useEffectiveState, useInstancesList } from '../instances/queries';
import { StatePill } from '../instances/state-display';

function Line({ row }: { row: InstanceRow }) {
  const state = useEffectiveState(row);
  const rss = useEventStore((s) => s.metricsByInstance[row.spec.id]?.rssHistory);
  return (
    <InstanceContextMenu row={row}>
      <div
        className="card dashboard-line"
        role="button"
        tabIndex={0}
        data-testid="dashboard-line"
        onClick={() => guardedNavigate(() => useViewStore.getState().showServer(row.spec.id))}
      >
        <span className="dashboard-name">{row.spec.name}</span>
        {rss && rss.length > 1 && <Sparkline values={rss} />}
        <StatePill state={state} />
        <StopCountdownChip id={row.spec.id} running={state.state === 'running'} />
      </div>
    </InstanceContextMenu>
  );
}

export function Dashboard() {
  const list = useInstancesList();
  const rows = list.data ?? [];
  return (
    <div className="page" data-testid="dashboard">
      <PageHeader title="Dashboard" />
      {list.isSuccess && rows.length === 0 && <EmptyState hero icon={<Server size={28} />} title="No servers yet" />}
      <div className="dashboard-lines">
        {rows.map((row) => (
          <Line key={row.spec.id} row={row} />
        ))}
      </div>
    </div>
  );
}
