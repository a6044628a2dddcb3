// The header's actions for the effective state, through the shared instance operations.
import { RotateCw } from 'lucide-react';
import type { InstanceRow, State } from '../../lib/types.gen';
import { describeError } from '../../lib/toast';
import { useInstanceActions } from '../../instances/instance-menu';
import { useInstall, useStart, useVerify } from '../../instances/operations';
import { startable, updatable } from '../../instances/state';

export type HeaderButton = 'restart' | 'stop' | 'force_stop' | 'install' | 'start';

/** Which buttons stand before "Verify files" in a state. */
export function headerButtons(state: State, buildid: string | null | undefined): HeaderButton[] {
  switch (state.state) {
    case 'running':
      return ['restart', 'stop'];
    case 'starting':
    case 'stopping':
      return ['force_stop'];
    case 'not_installed':
    case 'broken':
      if (!buildid) return ['install'];
      return ['start'];
    default:
      return ['start'];
  }
}

export function HeaderActions({ row, state }: { row: InstanceRow; state: State }) {
  const id = row.spec.id;
  const { actions, requestRestart, restartPending } = useInstanceActions(row);
  const start = useStart();
  const install = useInstall();
  const verify = useVerify();
  const buttons = headerButtons(state, row.installed_buildid);
  return (
    <div className="header-actions">
      {buttons.map((button) => {
        switch (button) {
          case 'restart':
            return (
              <button key={button} className="btn" disabled={restartPending} onClick={requestRestart}>
                <RotateCw size={14} aria-hidden /> Restart
              </button>
            );
          case 'stop':
            return (
              <button key={button} className="btn btn-quiet-danger" disabled={actions.stopPending} onClick={actions.requestStop}>
                Stop
              </button>
            );
          case 'force_stop':
            return (
              <button key={button} className="btn btn-quiet-danger" disabled={actions.forceStopPending} onClick={actions.requestForceStop}>
                Force stop
              </button>
            );
          case 'install':
            return (
              <button key={button} className="btn btn-primary" disabled={install.isPending} onClick={() => install.mutate(id, { onError: describeError })}>
                Install
              </button>
            );
          default:
            return (
              <button key={button} className="btn btn-primary" disabled={start.isPending || !startable.has(state.state)} onClick={() => start.mutate(id, { onError: describeError })}>
                Start
              </button>
            );
        }
      })}
      <button className="btn btn-quiet" disabled={verify.isPending || !updatable.has(state.state)} onClick={() => verify.mutate(id, { onError: describeError })}>
        Verify files
      </button>
    </div>
  );
}
