// The shared vocabulary of instance states: groups that decide what is offered, the sidebar's colours and
// labels, the state pill, the sidebar's progress figure.
import type { State, UpdatePhase } from '../lib/types.gen';
import type { MetricsPayload } from '../stores/event-store';

export type StateName = State['state'];

export const startable: ReadonlySet<StateName> = new Set(['stopped', 'crashed', 'crash_loop', 'broken']);
export const forceStoppable: ReadonlySet<StateName> = new Set(['running', 'starting', 'stopping', 'crashed', 'crash_loop']);
export const updatable: ReadonlySet<StateName> = new Set(['stopped', 'running', 'crashed', 'crash_loop', 'broken']);

export type StatusToken = '--status-running' | '--status-transition' | '--status-stopped' | '--status-error';

/** Colour and label of each state, as the status dot and the plain state displays show it. */
export const stateTable: Record<StateName, { token: StatusToken; label: string }> = {
  not_installed: { token: '--status-stopped', label: 'Not installed' },
  installing: { token: '--status-transition', label: 'Installing' },
  stopped: { token: '--status-stopped', label: 'Stopped' },
  starting: { token: '--status-transition', label: 'Starting' },
  running: { token: '--status-running', label: 'Running' },
  stopping: { token: '--status-transition', label: 'Stopping' },
  crashed: { token: '--status-error', label: 'Crashed' },
  crash_loop: { token: '--status-error', label: 'Crash loop' },
  updating: { token: '--status-transition', label: 'Updating' },
  broken: { token: '--status-error', label: 'Broken' },
};

export const pulsingStates: ReadonlySet<StateName> = new Set(['installing', 'starting', 'stopping', 'updating']);

export type PillStatus = 'running' | 'starting' | 'stopping' | 'updating' | 'stopped' | 'crashed';

export const updatePhaseLabels: Record<UpdatePhase, string> = {
  draining: 'draining',
  snapshotting: 'snapshotting',
  steam_cmd: 'running SteamCMD',
  verifying_build: 'verifying',
  relaunching: 'relaunching',
};

/** The pill's status (colour and mark) and label for a state. */
export function pillOf(state: State): { status: PillStatus; label: string } {
  switch (state.state) {
    case 'not_installed':
      return { status: 'stopped', label: 'Not installed' };
    case 'installing':
      return { status: 'updating', label: 'Installing' };
    case 'stopped':
      return { status: 'stopped', label: 'Stopped' };
    case 'starting':
      return { status: 'starting', label: 'Starting' };
    case 'running':
      return { status: 'running', label: 'Running' };
    case 'stopping':
      return { status: 'stopping', label: 'Stopping' };
    case 'crashed':
      return { status: 'crashed', label: `Crashed (attempt ${state.attempt})` };
    case 'crash_loop':
      return { status: 'crashed', label: 'Crash loop' };
    case 'updating':
      return { status: 'updating', label: `Updating (${updatePhaseLabels[state.phase] ?? state.phase})` };
    case 'broken':
      return { status: 'crashed', label: 'Broken' };
  }
}

const steamUnreachable = ['failed to fetch steamcmd', 'dns error', 'steamcmd exited with status'];

export const steamUnreachableText = "Couldn't reach Steam — check your internet and press Install to retry";

/** The headline above a Broken reason: the Steam hint when the reason reads like an unreachable Steam, else none. */
export function brokenHeadline(reason: string): string | null {
  const lower = reason.toLowerCase();
  return steamUnreachable.some((needle) => lower.includes(needle)) ? steamUnreachableText : null;
}

export const pillTokens: Record<PillStatus, StatusToken> = {
  running: '--status-running',
  starting: '--status-transition',
  stopping: '--status-transition',
  updating: '--status-transition',
  stopped: '--status-stopped',
  crashed: '--status-error',
};

const updatePhaseOrder: readonly string[] = ['draining', 'snapshotting', 'steam_cmd', 'verifying_build', 'relaunching'];

/** The sidebar's figure at the right of a server row. */
export function progressFigure(state: State, latest: MetricsPayload | null): string {
  switch (state.state) {
    case 'crashed':
    case 'crash_loop':
      return '!';
    case 'updating': {
      const position = updatePhaseOrder.indexOf(state.phase);
      return position < 0 ? '…' : `${Math.round(((position + 1) / 5) * 100)}%`;
    }
    case 'running':
      return latest ? String(latest.players) : '—';
    default:
      return '—';
  }
}
