// One server on the dashboard: state, live figures, install progress, crash details and its actions.
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { MoreHorizontal } from 'lucide-react';
import { memo, type MouseEvent } from 'react';
import { Sparkline } from '../../components/lazy';
import type { InstanceRow, State } from '../../lib/types.gen';
import { describeError, toast } from '../../lib/toast';
import { useViewStore } from '../../stores/app-stores';
import { openConfirm } from '../../stores/confirm';
import { useEventStore } from '../../stores/event-store';
import { guardedNavigate } from '../../stores/nav-guard';
import { useUpdateAvailabilityStore } from '../../stores/game-updates';
import { downloadRate, latestInstallProgress } from '../../stores/event-selectors';
import { StopCountdownChip } from '../../instances/countdown-chip';
import { InstanceContextMenu, type InstanceActions } from '../../instances/instance-menu';
import { useCrashLog, useInstall, useSetAutoRestart, useStart, useUpdate, useUpdateNow, useVerify } from '../../instances/operations';
import { useCurrentState, useGameVersion, usePlayersOnline } from '../../instances/queries';
import { forceStoppable, startable, updatable, updatePhaseLabels } from '../../instances/state';
import { BrokenReason, HealthWarning, StatePill } from '../../instances/state-display';
import { useNow } from '../../lib/use-now';
import { useInstanceSettings } from './api';
import { cardSubtitle, clampPct, gameModeLabel, initialOf, progressLine } from './figures';

const errorStyled = new Set(['crashed', 'crash_loop', 'broken']);
const idleStyled = new Set(['stopped', 'not_installed']);
const emptySeries: number[] = [];

/** Stops a click inside a section from opening the server. */
const inert = (event: MouseEvent) => event.stopPropagation();

function edgeClass(state: State['state']): string {
  if (state === 'running') return 'card-edge-running';
  if (errorStyled.has(state)) return 'card-edge-error';
  if (state === 'updating') return 'card-edge-updating';
  return '';
}

function RunningSection({ row }: { row: InstanceRow }) {
  const latest = useEventStore((s) => s.metricsByInstance[row.spec.id]?.latest ?? null);
  // The same array until a new value arrives, so another server's metrics do not redraw this card.
  const history = useEventStore((s) => s.metricsByInstance[row.spec.id]?.rssHistory ?? emptySeries);
  return (
    <div className="card-running">
      <div className="card-figure">
        <span className="figure-label">PLAYERS</span>
        <span className="figure-value">
          {latest?.players ?? 0}/{row.spec.max_players}
        </span>
      </div>
      <div className="card-figure">
        <span className="figure-label">FPS</span>
        <span className="figure-value">{latest?.serverfps ?? '—'}</span>
      </div>
      {latest?.rss_mb !== null && latest?.rss_mb !== undefined && (
        <div className="card-figure">
          <span className="figure-label">RAM</span>
          <span className="figure-value">{Math.round(latest.rss_mb)} MB</span>
        </div>
      )}
      {history.length >= 2 && (
        <div className="card-spark">
          <Sparkline values={history} />
        </div>
      )}
    </div>
  );
}

function ProgressSection({ id, state }: { id: string; state: State }) {
  const events = useEventStore((s) => s.byInstance[id]);
  const latest = latestInstallProgress(events);
  const showLine = latest !== null && (state.state === 'installing' || (state.state === 'updating' && state.phase === 'steam_cmd'));
  const [now] = useNow(showLine, 5000);
  return (
    <div className="card-progress">
      {state.state === 'updating' && <div className="progress-phase">Updating · {updatePhaseLabels[state.phase] ?? state.phase}</div>}
      {showLine && latest ? (
        <>
          <div className="progress-line mono" data-testid="progress-line">
            {progressLine(latest.progress, latest.tsMs, Math.max(now, Date.now()), downloadRate(events))}
          </div>
          <div
            className="card-bar"
            role="progressbar"
            aria-label={state.state === 'installing' ? 'Install progress' : 'Update progress'}
            aria-valuenow={Math.round(clampPct(latest.progress.pct))}
            aria-valuemin={0}
            aria-valuemax={100}
          >
            <div className="card-bar-fill" style={{ width: `${clampPct(latest.progress.pct)}%` }} />
          </div>
        </>
      ) : (
        <>
          {state.state === 'installing' && <div className="muted small">Installing: this can take a few minutes; Steam sometimes goes quiet</div>}
          <div className="card-bar card-bar-indeterminate">
            <div className="card-bar-sweep" />
          </div>
        </>
      )}
    </div>
  );
}

function CrashSection({ row, state }: { row: InstanceRow; state: State }) {
  const crashLog = useCrashLog();
  const autoRestart = useSetAutoRestart();
  const id = row.spec.id;
  const viewLog = () =>
    crashLog.mutate(id, {
      onSuccess: (path) => (path !== null ? toast('success', 'Opened the log folder') : toast('info', 'No crash log recorded for this instance yet.')),
      onError: describeError,
    });
  const disable = () =>
    openConfirm({
      title: `Disable auto-restart for "${row.spec.name}"?`,
      pre: 'The server will stay stopped after a crash instead of restarting on its own. You can turn this back on from Settings.',
      label: 'Disable auto-restart',
      onConfirm: () => autoRestart.mutate({ id, enabled: false }, { onError: describeError }),
    });
  return (
    <div className="card-crash" onClick={inert}>
      {row.last_exit_code && <div className="mono well well-error">{row.last_exit_code}</div>}
      {state.state === 'crashed' && <div className="small">Restart attempt {state.attempt}</div>}
      <div className="card-buttons">
        <button className="btn btn-small" disabled={crashLog.isPending} onClick={viewLog}>
          View crash log
        </button>
        {row.auto_restart === false ? (
          <button className="btn btn-small" onClick={() => autoRestart.mutate({ id, enabled: true }, { onError: describeError })}>
            Enable auto-restart
          </button>
        ) : (
          <button className="btn btn-small btn-quiet-danger" onClick={disable}>
            Disable auto-restart
          </button>
        )}
      </div>
    </div>
  );
}

function Footer({ row, state, actions }: { row: InstanceRow; state: State; actions: InstanceActions & { openMigration: () => void } }) {
  const id = row.spec.id;
  const name = row.spec.name;
  const running = state.state === 'running';
  const players = usePlayersOnline(id);
  const flagged = useUpdateAvailabilityStore((s) => id in s.available);
  const start = useStart();
  const install = useInstall();
  const update = useUpdate();
  const updateNow = useUpdateNow();
  const verify = useVerify();
  const open = () => guardedNavigate(() => useViewStore.getState().showServer(id));
  const confirmUpdateNow = () =>
    openConfirm({
      title: `Update "${name}" now?`,
      pre: `Runs the patch-day update pipeline immediately.${running ? ' Connected players get an announced countdown before it saves and restarts.' : ''}`,
      label: 'Update now',
      playerWarning: running && players > 0 ? { count: players } : undefined,
      onConfirm: () => updateNow.mutate(id, { onError: describeError }),
    });
  const needsInstall = !row.installed_buildid && (state.state === 'not_installed' || state.state === 'broken');
  return (
    <div className="card-footer" onClick={inert}>
      {flagged && (
        <button className="chip chip-offer" onClick={confirmUpdateNow}>
          Update available
        </button>
      )}
      <StopCountdownChip id={id} running={running} />
      <span className="card-footer-gap" />
      {running ? (
        <button className="btn btn-small" disabled={actions.stopPending} onClick={actions.requestStop}>
          Stop
        </button>
      ) : needsInstall ? (
        <button className="btn btn-small btn-primary" disabled={install.isPending} onClick={() => install.mutate(id, { onError: describeError })}>
          Install
        </button>
      ) : (
        <button
          className="btn btn-small btn-primary"
          disabled={start.isPending || !startable.has(state.state)}
          onClick={() => start.mutate(id, { onError: describeError })}
        >
          Start
        </button>
      )}
      <button className="btn btn-small" onClick={open}>
        Open
      </button>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button className="btn btn-small btn-icon" aria-label="More actions">
            <MoreHorizontal size={14} aria-hidden />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="end" data-testid="card-menu">
            <DropdownMenu.Item className="menu-item" disabled={!running} onSelect={actions.openStopLater}>
              Stop in…
            </DropdownMenu.Item>
            <DropdownMenu.Item className="menu-item" disabled={!forceStoppable.has(state.state) || actions.forceStopPending} onSelect={actions.requestForceStop}>
              Force stop
            </DropdownMenu.Item>
            <DropdownMenu.Item className="menu-item" disabled={!updatable.has(state.state) || update.isPending} onSelect={() => update.mutate(id, { onError: describeError })}>
              Update
            </DropdownMenu.Item>
            <DropdownMenu.Item className="menu-item" disabled={!updatable.has(state.state) || verify.isPending} onSelect={() => verify.mutate(id, { onError: describeError })}>
              Verify files
            </DropdownMenu.Item>
            <DropdownMenu.Item className="menu-item" disabled={state.state !== 'stopped'} onSelect={actions.openMigration}>
              Migrate co-op save…
            </DropdownMenu.Item>
            <DropdownMenu.Separator className="menu-separator" />
            <DropdownMenu.Item className="menu-item menu-danger" onSelect={actions.openDelete}>
              Delete
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}

function Subtitle({ row, running }: { row: InstanceRow; running: boolean }) {
  const settings = useInstanceSettings(row.spec.id, !!row.installed_buildid);
  const version = useGameVersion(row, running);
  const gameVersion = typeof version.data === 'string' ? version.data : null;
  return <div className="card-subtitle mono">{cardSubtitle(row, gameModeLabel(settings.data?.entries), gameVersion)}</div>;
}

export const ServerCard = memo(function ServerCard({ row, onMigrate }: { row: InstanceRow; onMigrate: (row: InstanceRow) => void }) {
  const state = useCurrentState(row);
  const name = row.spec.name;
  const open = () => guardedNavigate(() => useViewStore.getState().showServer(row.spec.id));
  return (
    <InstanceContextMenu row={row}>
      {(actions) => (
        <div
          className={`card server-card ${edgeClass(state.state)}`}
          role="group"
          aria-label={`Open ${name}`}
          data-testid="server-card"
          data-instance={row.spec.id}
          data-state={state.state}
          onClick={open}
        >
          <div className="card-head">
            <span className={idleStyled.has(state.state) ? 'card-initial card-initial-idle' : 'card-initial'}>{initialOf(name)}</span>
            <div className="card-titles">
              {/* Focus can be given to it (a server just created), not reached by Tab. */}
              <h2 className="card-name" tabIndex={-1}>
                {name}
              </h2>
              <Subtitle row={row} running={state.state === 'running'} />
            </div>
            <StatePill state={state} />
          </div>
          {state.state === 'running' && <RunningSection row={row} />}
          <HealthWarning state={state} className="card-health" />
          {(state.state === 'installing' || state.state === 'updating') && <ProgressSection id={row.spec.id} state={state} />}
          {state.state === 'broken' && <BrokenReason reason={state.reason} className="card-broken" />}
          {(state.state === 'crashed' || state.state === 'crash_loop') && <CrashSection row={row} state={state} />}
          <Footer row={row} state={state} actions={{ ...actions, openMigration: () => onMigrate(row) }} />
        </div>
      )}
    </InstanceContextMenu>
  );
});
