// The status dot, the state pill and a Broken state's reason.
import { AlertTriangle, Play, Square } from 'lucide-react';
import type { State } from '../lib/types.gen';
import { brokenHeadline, pillOf, pillTokens, pulsingStates, stateTable } from './state';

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

/** Why an instance is Broken: the Steam headline when it applies, then the whole reason in a monospace well. */
export function BrokenReason({ reason, className }: { reason: string; className: string }) {
  const headline = brokenHeadline(reason);
  return (
    <div className={className} data-testid="broken-reason">
      {headline && <div className="text-error">{headline}</div>}
      <div className="mono well well-error">{reason}</div>
    </div>
  );
}

/** Why a running server's health checks fail, when the program knows (a stranger on its REST port, for example). */
export function HealthWarning({ state, className }: { state: State; className: string }) {
  if (state.state !== 'running' || state.detail === null) return null;
  return (
    <div className={className} data-testid="health-warning" role="status">
      <div className="text-warning">
        <AlertTriangle size={12} aria-hidden /> The health checks get no answer from this server.
      </div>
      <div className="mono well well-warning">{state.detail}</div>
    </div>
  );
}
