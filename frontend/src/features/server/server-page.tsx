// The server page's place in the frame; its header and tabs come with the server view.
import { PageHeader } from '../../components/layout';
import type { InstanceRow } from '../../lib/types.gen';
import { StopCountdownChip } from '../instances/countdown-chip';
import { useEffectiveState, useInstancesList } from '../instances/queries';
import { StatePill } from '../instances/state-display';

function Header({ row }: { row: InstanceRow }) {
  const state = useEffectiveState(row);
  return <PageHeader title={row.spec.name} description={<StatePill state={state} />} actions={<StopCountdownChip id={row.spec.id} running={state.state === 'running'} />} />;
}

export function ServerPlaceholder({ id }: { id: string }) {
  const row = useInstancesList().data?.find((candidate) => candidate.spec.id === id);
  if (!row) return null;
  return (
    <div className="page" data-testid="server-page">
      <Header row={row} />
    </div>
  );
}
