import { describe, expect, it } from 'vitest';
import type { UiEvent } from '../lib/types.gen';
import { downloadRate, lastCrashMs } from './event-selectors';

const sample = (ts: number | null, mb: number | null, stage = 'downloading'): UiEvent => ({
  ts_ms: ts,
  instance: 'a',
  kind: { type: 'install_progress', stage, pct: 0, downloaded_mb: mb, total_mb: 1000 },
});
const other: UiEvent = { ts_ms: 1, instance: 'a', kind: { type: 'log', message: 'x', notice: 'plain', profile_path: null } };

describe('download rate', () => {
  it.each([
    { name: 'two samples 2 s apart', events: [sample(1000, 10), sample(3000, 30)], rate: 10 },
    { name: 'samples under 0.5 s apart', events: [sample(1000, 10), sample(1400, 30)], rate: null },
    { name: 'one sample', events: [sample(1000, 10)], rate: null },
    { name: 'another stage before the run', events: [sample(0, 0, 'verifying'), sample(1000, 10), sample(2000, 20)], rate: 10 },
    { name: 'samples older than 60 s before the newest', events: [sample(0, 0), sample(61_000, 100), sample(62_000, 110)], rate: 10 },
    { name: 'a restart of the count (MB rising going back)', events: [sample(0, 500), sample(1000, 10), sample(2000, 20)], rate: 10 },
    { name: 'samples without a time and other events skipped', events: [sample(1000, 10), other, sample(null, 99), sample(5000, 50)], rate: 10 },
    { name: 'a missing MB counted as 0', events: [sample(1000, null), sample(2000, 5)], rate: 5 },
  ])('$name', ({ events, rate }) => {
    expect(downloadRate(events)).toBe(rate);
  });
});

describe('last crash', () => {
  it('is the newest crashed or crash-loop state event', () => {
    const state = (ts: number, s: UiEvent['kind']): UiEvent => ({ ts_ms: ts, instance: 'a', kind: s });
    expect(lastCrashMs([state(1, { type: 'state', state: { state: 'crashed', attempt: 1 } }), state(2, { type: 'state', state: { state: 'crash_loop' } }), state(3, { type: 'state', state: { state: 'stopped' } })])).toBe(2);
    expect(lastCrashMs([other])).toBeNull();
  });
});
