import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fixture } from '../../test/fixtures';
import { resetStores } from '../../test/stores';
import type { InstanceRow, UiEvent, UiEventKind } from '../../lib/types.gen';
import { useSkippedProfilesStore } from '../../stores/app-stores';
import { useEventStore } from '../../stores/event-store';
import { useLiveStateStore } from '../../stores/live-state';
import { reconcileWithList } from '../../stores/reconcile';
import { useCatalogDriftStore, useStopScheduleStore, useUpdateAvailabilityStore } from '../../stores/side-stores';
import { routeBatch, skippedProfilePath } from './routing';

const A = '0190a6e2-7c3d-7b1e-8f00-1234567890ab';
const B = '0190a6e2-7c3d-7b1e-8f00-0000000000bb';
let ts = 1;
const ev = (kind: UiEventKind, instance = A): UiEvent => ({ ts_ms: ts++, instance, level: 'info', kind });
const log = (message: string) => ev({ type: 'log', message });
const progress = (downloaded: number) => ev({ type: 'install_progress', stage: 'downloading', pct: 1, downloaded_mb: downloaded, total_mb: 100 });
const metrics = (players: number, rss: number | null) => ev({ type: 'metrics', serverfps: 60, players, uptime: 5, rss_mb: rss });

beforeEach(() => {
  resetStores();
  ts = 1;
});

describe('batch routing', () => {
  it('routes every event kind of the back end’s fixture into its store, asking for the list once', () => {
    const invalidate = vi.fn();
    const batch = fixture<UiEvent[]>('ui_events.json');
    routeBatch(batch, invalidate);
    expect(invalidate).toHaveBeenCalledTimes(1);
    const listed = Object.values(useEventStore.getState().byInstance).flat();
    // Metrics never reach the event list; skipped-profile notices are the banner's, not the console's.
    expect(listed.some((e) => e.kind.type === 'metrics')).toBe(false);
    const expected = batch.filter((e) => e.kind.type !== 'metrics' && !((e.kind.type === 'error' || e.kind.type === 'log') && skippedProfilePath(e.kind.message) !== null));
    expect(listed).toHaveLength(expected.length);
    const stateEvent = batch.find((e) => e.kind.type === 'state')!;
    expect(useLiveStateStore.getState().states[stateEvent.instance]).toEqual((stateEvent.kind as Extract<UiEventKind, { type: 'state' }>).state);
    expect(Object.keys(useUpdateAvailabilityStore.getState().available)).not.toHaveLength(0);
    expect(Object.keys(useCatalogDriftStore.getState().byInstance)).not.toHaveLength(0);
  });

  it('refetches nothing for a metrics-only batch and once for a state and a stop_cancelled event', () => {
    const invalidate = vi.fn();
    routeBatch([metrics(1, 900), metrics(2, 910)], invalidate);
    expect(invalidate).not.toHaveBeenCalled();
    expect(useEventStore.getState().metricsByInstance[A].latest?.players).toBe(2);
    routeBatch([ev({ type: 'state', state: { state: 'stopped' } }), ev({ type: 'stop_cancelled' })], invalidate);
    expect(invalidate).toHaveBeenCalledTimes(1);
    expect(useEventStore.getState().byInstance[A].map((e) => e.kind.type)).toEqual(['state', 'stop_cancelled']);
  });

  it('takes the path of a skipped-profile notice, once, and keeps it out of the console', () => {
    const notice = (path: string) => ev({ type: 'error', message: `a saved server was skipped because its profile could not be read: ${path} (expected value at line 1 column 3)` });
    routeBatch([notice('/data/instances/a (copy).json'), notice('/data/instances/a (copy).json'), log('a saved server was skipped because its profile could not be read: /b.json')], () => {});
    expect(useSkippedProfilesStore.getState().paths).toEqual(['/data/instances/a (copy).json', '/b.json']);
    expect(useEventStore.getState().byInstance[A]).toBeUndefined();
    useSkippedProfilesStore.getState().dismiss();
    routeBatch([notice('/c.json')], () => {});
    expect(useSkippedProfilesStore.getState().dismissed).toBe(false);
  });

  it('hands a refused command and a failed scheduled task to the toast, and keeps them as console lines', () => {
    const told: [string, string][] = [];
    const lines = [
      'Start was refused: another server process already holds this install folder',
      'scheduled backup failed for alpha: the backup folder /backups is not writable',
      'scheduled restart failed for alpha: the server is not running',
      'scheduled backup skipped for alpha: no backup destination is configured',
    ];
    const quiet = ['scheduled backup fired for alpha', 'World saved', 'Start of the world took 3 s'];
    routeBatch([...lines, ...quiet].map((message) => log(message)), () => {}, (instance, message) => told.push([instance, message]));
    expect(told).toEqual(lines.map((message) => [A, message]));
    expect(useEventStore.getState().byInstance[A]).toHaveLength(lines.length + quiet.length);
  });

  it('arms a countdown only for a stop with a deadline', () => {
    routeBatch([ev({ type: 'stop_scheduled', deadline_ms: null, message: null })], () => {});
    expect(useStopScheduleStore.getState().pending[A]).toBeUndefined();
    expect(useEventStore.getState().byInstance[A]).toHaveLength(1);
    routeBatch([ev({ type: 'stop_scheduled', deadline_ms: 5000, message: 'bye' })], () => {});
    expect(useStopScheduleStore.getState().pending[A]).toEqual({ deadlineMs: 5000, message: 'bye' });
    routeBatch([ev({ type: 'stop_cancelled' })], () => {});
    expect(useStopScheduleStore.getState().pending[A]).toBeUndefined();
  });
});

describe('append bounds', () => {
  it('keeps 500 events, dropping the oldest', () => {
    routeBatch(Array.from({ length: 500 }, (_, i) => log(`line ${i}`)), () => {});
    routeBatch([log('newest')], () => {});
    const list = useEventStore.getState().byInstance[A];
    expect(list).toHaveLength(500);
    expect(list[0].kind).toEqual({ type: 'log', message: 'line 1' });
    expect(list.at(-1)!.kind).toEqual({ type: 'log', message: 'newest' });
  });

  it('keeps at most 40 progress samples, dropping only the oldest of them', () => {
    routeBatch([log('first'), ...Array.from({ length: 40 }, (_, i) => progress(i)), log('last')], () => {});
    routeBatch([progress(99)], () => {});
    const list = useEventStore.getState().byInstance[A];
    const samples = list.filter((e) => e.kind.type === 'install_progress');
    expect(samples).toHaveLength(40);
    expect((samples[0].kind as { downloaded_mb: number }).downloaded_mb).toBe(1);
    expect(list.filter((e) => e.kind.type === 'log')).toHaveLength(2);
  });

  it('keeps 60 RSS samples and leaves the history alone for a sample without memory', () => {
    routeBatch(Array.from({ length: 61 }, (_, i) => metrics(0, 1000 + i)), () => {});
    routeBatch([metrics(7, null)], () => {});
    const { latest, rssHistory } = useEventStore.getState().metricsByInstance[A];
    expect(rssHistory).toHaveLength(60);
    expect(rssHistory[0]).toBe(1001);
    expect(rssHistory.at(-1)).toBe(1060);
    expect(latest?.players).toBe(7);
  });
});

describe('reconcile on every list answer', () => {
  const row = fixture<InstanceRow>('instance_row.json');
  const rowOf = (id: string, state: InstanceRow['state']): InstanceRow => ({ ...row, spec: { ...row.spec, id }, state, stop_scheduled: null });

  it('leaves an empty live store empty, replaces a differing state, keeps an equal one', () => {
    reconcileWithList([rowOf(A, { state: 'stopped' })]);
    expect(useLiveStateStore.getState().states).toEqual({});
    useLiveStateStore.getState().setState(A, { state: 'running', health: 'healthy' });
    const equal = { state: 'stopped' } as const;
    useLiveStateStore.getState().setState(B, equal);
    reconcileWithList([rowOf(A, { state: 'stopping', phase: 'saving' }), rowOf(B, { state: 'stopped' })]);
    expect(useLiveStateStore.getState().states[A]).toEqual({ state: 'stopping', phase: 'saving' });
    expect(useLiveStateStore.getState().states[B]).toBe(equal);
  });

  it('drops an instance missing from the list from every live store and rebuilds the stops from the rows', () => {
    routeBatch(
      [
        ev({ type: 'state', state: { state: 'running', health: 'healthy' } }, B),
        ev({ type: 'update_available', installed: 1, remote: 2 }, B),
        ev({ type: 'catalog_drift', new_keys: ['X'], removed_keys: [], changed_defaults: 0 }, B),
        ev({ type: 'stop_scheduled', deadline_ms: 9000, message: null }, B),
        metrics(1, 5),
      ],
      () => {},
    );
    reconcileWithList([row]);
    expect(useLiveStateStore.getState().states[B]).toBeUndefined();
    expect(useEventStore.getState().byInstance[B]).toBeUndefined();
    expect(useEventStore.getState().metricsByInstance[A]).toBeDefined();
    expect(useUpdateAvailabilityStore.getState().available[B]).toBeUndefined();
    expect(useCatalogDriftStore.getState().byInstance[B]).toBeUndefined();
    expect(useStopScheduleStore.getState().pending).toEqual({ [A]: { deadlineMs: 1700000000123, message: 'Maintenance' } });
  });

  it('leaves a store object untouched when nothing is dropped', () => {
    routeBatch([log('x')], () => {});
    const before = useEventStore.getState().byInstance;
    reconcileWithList([row]);
    expect(useEventStore.getState().byInstance).toBe(before);
  });
});
