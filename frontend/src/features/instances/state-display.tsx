// The status dot and the state pill.
import { AlertTriangle, Play, Square } from 'lucide-react';
import type { State } from '../../lib/types.gen';
import { pillOf, pillTokens, pulsingStates, stateTable } from './state';

export function StatusDot({ state, size = 10 }: { state: State; size?: 8 | 10 }) {
  const { token, label } = stateTable[state.state] ?? stateTable.broken;
  return (
    <span
      className={pulsingStates.has(state.state) ? 'status-dot pulse' : 'status-dot'}
      style={{ width: size, height: size, background: `var(${token})` }}
      data-state={state.state}
      aria-label={label}
      role="img"
    />
  );
}

export function StatePill({ state }: { state: State }) {
  const { status, label } = pillOf(state);
  const mark =
    status === 'running' ? (
      <Play size={10} fill="currentColor" aria-hidden />
    ) : status === 'stopped' ? (
      <Square size={9} fill="currentColor" aria-hidden />
    ) : status === 'crashed' ? (
      <AlertTriangle size={11} aria-hidden />
    ) : (
      <span className="pill-dot pulse" aria-hidden />
    );
  return (
    <span className={`state-pill pill-${status}`} style={{ ['--pill' as string]: `var(${pillTokens[status]})` }} data-testid="state-pill">
      {mark}
      {label}
    </span>
  );
}
