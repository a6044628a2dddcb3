import { QueryClientProvider } from '@tanstack/react-query';
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import type { InstanceRow } from '../lib/types.gen';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, resetBridge } from '../test/mock-bridge';
import { testQueryClient } from '../test/query-client';
import { resetStores } from '../test/stores';

vi.mock('../lib/bridge', async () => (await import('../test/mock-bridge')).bridgeModule);
const toasts: [string, string][] = [];
vi.mock('../lib/toast', () => ({ toast: (kind: string, message: string) => void toasts.push([kind, message]), describeError: () => {}, dismissToast: () => {} }));

const { queryKeys } = await import('../lib/query-keys');
const ops = await import('./operations');
const { staggered } = await import('./stagger');
const { useUpdateAvailabilityStore } = await import('../stores/game-updates');
const { useCatalogDriftStore } = await import('../stores/catalog-drift');
const { setListedState } = await import('../test/listed-state');
const { useEventStore } = await import('../stores/event-store');

function setup() {
  const client = testQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return { client, wrapper };
}

beforeEach(() => {
  resetBridge();
  resetStores();
  toasts.length = 0;
});
afterEach(() => vi.useRealTimers());

describe('instance operations', () => {
  it('says a restart did not happen in words true for both reasons, and refreshes the list either way', async () => {
    answer('instance_restart', false);
    const { client, wrapper } = setup();
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    const { result } = renderHook(() => ops.useRestart(), { wrapper });
    await act(() => result.current.mutateAsync('a'));
    expect(toasts).toEqual([['info', ops.restartNotDoneText]]);
    expect(invalidate).toHaveBeenCalledWith({ queryKey: queryKeys.instances }, { cancelRefetch: true });
  });

  it('checks Steam, reports a current build, and clears the update flag either way', async () => {
    answer('instance_update', false);
    useUpdateAvailabilityStore.getState().setAvailable('a', { installed: 1, remote: 2 });
    const { wrapper } = setup();
    const { result } = renderHook(() => ops.useUpdate(), { wrapper });
    await act(() => result.current.mutateAsync('a'));
    expect(toasts).toEqual([
      ['info', 'Checking Steam for updates…'],
      ['info', 'Already up to date. Nothing was downloaded or restarted.'],
    ]);
    expect(useUpdateAvailabilityStore.getState().available.a).toBeUndefined();
  });

  it('keeps nothing of a deleted instance: stores and cached answers', async () => {
    answer('instance_delete', null);
    const { client, wrapper } = setup();
    for (const key of [queryKeys.settingsDetail('a'), queryKeys.backupsList('a'), queryKeys.metricsRange('a', '24h'), queryKeys.bans('a'), queryKeys.backupsList('b')])
      client.setQueryData(key, 1);
    setListedState(client, 'a', { state: 'stopped' });
    setListedState(client, 'b', { state: 'running', health: 'healthy', detail: null });
    useEventStore.getState().append('a', { ts_ms: 1, instance: 'a', kind: { type: 'world_saved' } });
    useCatalogDriftStore.getState().setDrift('a', { new_keys: ['X'], removed_keys: [], changed_defaults: 0 });
    const { result } = renderHook(() => ops.useDelete(), { wrapper });
    await act(() => result.current.mutateAsync('a'));
    expect(client.getQueryData(queryKeys.settingsDetail('a'))).toBeUndefined();
    expect(client.getQueryData(queryKeys.backupsList('a'))).toBeUndefined();
    expect(client.getQueryData(queryKeys.metricsRange('a', '24h'))).toBeUndefined();
    expect(client.getQueryData(queryKeys.bans('a'))).toBeUndefined();
    expect(client.getQueryData(queryKeys.backupsList('b'))).toBe(1);
    expect(client.getQueryData<InstanceRow[]>(queryKeys.instancesList)?.map((row) => row.spec.id)).toEqual(['b']);
    expect(useEventStore.getState().byInstance.a).toBeUndefined();
    expect(useCatalogDriftStore.getState().byInstance.a).toBeUndefined();
  });

  it('gives a failed command’s text unchanged to the caller', async () => {
    answer('instance_start', () => {
      throw 'instance_start failed: the install folder is gone';
    });
    const { wrapper } = setup();
    const { result } = renderHook(() => ops.useStart(), { wrapper });
    await act(() => result.current.mutateAsync('a').catch(() => {}));
    await waitFor(() => expect(result.current.error?.message).toBe('instance_start failed: the install folder is gone'));
  });
});

describe('staggered dispatch', () => {
  it('sends at 0, 300 and 600 ms; cancelling after 400 ms stops only the third', () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const timers = staggered(['a', 'b', 'c'], (id) => sent.push(id));
    vi.advanceTimersByTime(0);
    expect(sent).toEqual(['a']);
    vi.advanceTimersByTime(400);
    expect(sent).toEqual(['a', 'b']);
    timers.forEach(clearTimeout);
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual(['a', 'b']);
  });
});
