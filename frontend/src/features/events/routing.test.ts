import type { QueryClient } from '@tanstack/react-query';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { patchListedRows } from '../../instances/queries';
import { queryKeys } from '../../lib/query-keys';
import type { InstanceRow, LogNotice, UiEvent, UiEventKind } from '../../lib/types.gen';
import { useSkippedProfilesStore } from '../../stores/app-stores';
import { useCatalogDriftStore } from '../../stores/catalog-drift';
import { useEventStore } from '../../stores/event-store';
import { useUpdateAvailabilityStore } from '../../stores/game-updates';
import { fixture } from '../../test/fixtures';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';
import { routeBatch, type BatchTargets } from './routing';

const A = '0190a6e2-7c3d-7b1e-8f00-1234567890ab';
const B = '0190a6e2-7c3d-7b1e-8f00-0000000000bb';
let ts = 1;
const ev = (kind: UiEventKind, instance = A): UiEvent => ({ ts_ms: ts++, instance, level: 'info', kind });
const log = (message: string, notice: LogNotice = 'plain') => ev({ type: 'log', message, notice, profile_path: null });
const progress = (downloaded: number) => ev({ type: 'install_progress', stage: 'downloading', pct: 1, downloaded_mb: downloaded, total_mb: 100 });
const metrics = (players: number, rss: number | null) => ev({ type: 'metrics', serverfps: 60, players, uptime: 5, rss_mb: rss });

const row = fixture<InstanceRow>('instance_row.json');
const rowOf = (id: string, state: InstanceRow['state']): InstanceRow => ({ ...row, spec: { ...row.spec, id }, state, stop_scheduled: null });

let client: QueryClient;
let invalidate: ReturnType<typeof vi.fn>;
const targets = (notify?: BatchTargets['notify']): BatchTargets => ({ patchList: (patches) => patchListedRows(client, patches), invalidateList: invalidate, notify });
const route = (batch: readonly UiEvent[], notify?: BatchTargets['notify']) => routeBatch(batch, targets(notify));
const listed = () => client.getQueryData<InstanceRow[]>(queryKeys.instancesList);
const listedRow = (id: string) => listed()?.find((r) => r.spec.id === id);

beforeEach(() => {
  resetStores();
  ts = 1;
  client = testQueryClient();
  invalidate = vi.fn();
});

describe('batch routing', () => {
  it('routes every event kind of the back end’s fixture to its owner, writing and asking for the list once', () => {
    const batch = fixture<UiEvent[]>('ui_events.json');
    client.setQueryData(queryKeys.instancesList, [rowOf(A, { state: 'stopped' })]);
    const patchList = vi.fn((patches: ReadonlyMap<string, unknown>) => patchListedRows(client, patches as never));
    routeBatch(batch, { patchList, invalidateList: invalidate });
    expect(invalidate).toHaveBeenCalledTimes(1);
    expect(patchList).toHaveBeenCalledTimes(1);
    const events = Object.values(useEventStore.getState().byInstance).flat();
    // Metrics never reach the event list; skipped-profile notices are the banner's, not the console's.
    expect(events.some((e) => e.kind.type === 'metrics')).toBe(false);
    const expected = batch.filter((e) => e.kind.type !== 'metrics' && !((e.kind.type === 'error' || e.kind.type === 'log') && e.kind.notice === 'profile_skipped'));
    expect(events).toHaveLength(expected.length);
    expect(useSkippedProfilesStore.getState().paths).not.toHaveLength(0);
    const stateEvent = batch.find((e) => e.kind.type === 'state')!;
    expect(listedRow(stateEvent.instance)?.state).toEqual((stateEvent.kind as Extract<UiEventKind, { type: 'state' }>).state);
    // The fixture arms a stop and then calls it off.
    expect(listedRow(A)?.stop_scheduled).toBeNull();
    expect(Object.keys(useUpdateAvailabilityStore.getState().available)).not.toHaveLength(0);
    expect(Object.keys(useCatalogDriftStore.getState().byInstance)).not.toHaveLength(0);
  });

  it('refetches nothing for a metrics-only batch and once for a state and a stop_cancelled event', () => {
    route([metrics(1, 900), metrics(2, 910)]);
    expect(invalidate).not.toHaveBeenCalled();
    expect(useEventStore.getState().metricsByInstance[A].latest?.players).toBe(2);
    route([ev({ type: 'state', state: { state: 'stopped' } }), ev({ type: 'stop_cancelled' })]);
    expect(invalidate).toHaveBeenCalledTimes(1);
    expect(useEventStore.getState().byInstance[A].map((e) => e.kind.type)).toEqual(['state', 'stop_cancelled']);
  });

  it('writes a state into its listed row, the last of a batch winning, and leaves an unlisted instance to the next answer', () => {
    client.setQueryData(queryKeys.instancesList, [rowOf(A, { state: 'stopped' })]);
    const before = listed()!;
    route([ev({ type: 'state', state: { state: 'starting' } }), ev({ type: 'state', state: { state: 'running', health: 'healthy', detail: null } }), ev({ type: 'state', state: { state: 'running', health: 'healthy', detail: null } }, B)]);
    expect(listed()).toHaveLength(1);
    expect(listedRow(A)?.state).toEqual({ state: 'running', health: 'healthy', detail: null });
    expect(listedRow(A)?.spec).toBe(before[0].spec);
    expect(invalidate).toHaveBeenCalledTimes(1);
  });

  it('takes the path of a skipped-profile notice from its data, once, and keeps it out of the console', () => {
    const notice = (path: string, type: 'error' | 'log' = 'error') =>
      ev({ type, message: `a saved server was skipped because its profile could not be read: ${path} (expected value at line 1 column 3)`, notice: 'profile_skipped', profile_path: path });
    route([notice('/data/instances/a (copy).json'), notice('/data/instances/a (copy).json', 'log'), notice('/b.json', 'log')]);
    expect(useSkippedProfilesStore.getState().paths).toEqual(['/data/instances/a (copy).json', '/b.json']);
    expect(useEventStore.getState().byInstance[A]).toBeUndefined();
    useSkippedProfilesStore.getState().dismiss();
    route([notice('/c.json')]);
    expect(useSkippedProfilesStore.getState().dismissed).toBe(false);
    // A line that only reads like one is an ordinary console line.
    route([log('a saved server was skipped because its profile could not be read: /d.json')]);
    expect(useSkippedProfilesStore.getState().paths).toEqual(['/data/instances/a (copy).json', '/b.json', '/c.json']);
    expect(useEventStore.getState().byInstance[A]).toHaveLength(1);
  });

  it('hands a refused command and a failed scheduled task to the toast by their notice, and keeps them as console lines', () => {
    const told: [string, string][] = [];
    const lines: [string, LogNotice][] = [
      ['Start was refused: another server process already holds this install folder', 'command_refused'],
      ['scheduled backup failed for alpha: the backup folder /backups is not writable', 'scheduled_task_failed'],
      ['scheduled restart failed for alpha: the server is not running', 'scheduled_task_failed'],
      ['scheduled backup skipped for alpha: no backup destination is configured', 'scheduled_task_failed'],
    ];
    // Plain lines are never toasts, whatever they read like.
    const quiet = ['scheduled backup fired for alpha', 'World saved', 'Start was refused: only words'];
    route([...lines.map(([message, notice]) => log(message, notice)), ...quiet.map((message) => log(message))], (instance, message) => told.push([instance, message]));
    expect(told).toEqual(lines.map(([message]) => [A, message]));
    expect(useEventStore.getState().byInstance[A]).toHaveLength(lines.length + quiet.length);
  });

  it('arms a countdown in the listed row only for a stop with a deadline, and calls it off', () => {
    client.setQueryData(queryKeys.instancesList, [rowOf(A, { state: 'running', health: 'healthy', detail: null })]);
    route([ev({ type: 'stop_scheduled', deadline_ms: null, message: null })]);
    expect(listedRow(A)?.stop_scheduled).toBeNull();
    expect(useEventStore.getState().byInstance[A]).toHaveLength(1);
    route([ev({ type: 'stop_scheduled', deadline_ms: 5000, message: 'bye' })]);
    expect(listedRow(A)?.stop_scheduled).toEqual({ deadline_ms: 5000, message: 'bye' });
    route([ev({ type: 'stop_cancelled' })]);
    expect(listedRow(A)?.stop_scheduled).toBeNull();
  });
});

describe('append bounds', () => {
  it('keeps 500 events, dropping the oldest', () => {
    route(Array.from({ length: 500 }, (_, i) => log(`line ${i}`)));
    route([log('newest')]);
    const list = useEventStore.getState().byInstance[A];
    expect(list).toHaveLength(500);
    expect(list[0].kind).toEqual({ type: 'log', message: 'line 1', notice: 'plain', profile_path: null });
    expect(list.at(-1)!.kind).toEqual({ type: 'log', message: 'newest', notice: 'plain', profile_path: null });
  });

  it('keeps at most 40 progress samples, dropping only the oldest of them', () => {
    route([log('first'), ...Array.from({ length: 40 }, (_, i) => progress(i)), log('last')]);
    route([progress(99)]);
    const list = useEventStore.getState().byInstance[A];
    const samples = list.filter((e) => e.kind.type === 'install_progress');
    expect(samples).toHaveLength(40);
    expect((samples[0].kind as { downloaded_mb: number }).downloaded_mb).toBe(1);
    expect(list.filter((e) => e.kind.type === 'log')).toHaveLength(2);
  });

  it('keeps 60 RSS samples and leaves the history alone for a sample without memory', () => {
    route(Array.from({ length: 61 }, (_, i) => metrics(0, 1000 + i)));
    route([metrics(7, null)]);
    const { latest, rssHistory } = useEventStore.getState().metricsByInstance[A];
    expect(rssHistory).toHaveLength(60);
    expect(rssHistory[0]).toBe(1001);
    expect(rssHistory.at(-1)).toBe(1060);
    expect(latest?.players).toBe(7);
  });
});
