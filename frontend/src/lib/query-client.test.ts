import { QueryObserver } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createQueryClient, invalidateInstances, retryDelayMs } from './query-client';
import { queryKeys } from './query-keys';
import type { InstanceRow } from './types.gen';
import { patchListedRows } from '../instances/queries';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const rows = (name: string) => [{ spec: { id: 'a', name } }] as unknown as InstanceRow[];

describe('the query cache', () => {
  it.each([
    ['reports', false, 1],
    ['keeps quiet about', true, 0],
  ])('%s a failure that its query does (not) call news at that moment', async (_, quiet, toasts) => {
    const onQueryError = vi.fn();
    const client = createQueryClient({ onQueryError });
    const observer = new QueryObserver(client, {
      queryKey: queryKeys.gameVersion('a', '100'),
      queryFn: () => Promise.reject(new Error("instance_game_version failed: only a running server can answer; it is CrashLoop")),
      retry: false,
      meta: { quietFailure: () => quiet },
    });
    const unsubscribe = observer.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(onQueryError).toHaveBeenCalledTimes(toasts);
    unsubscribe();
  });

  it('lets only the newest list answer land when an invalidation cancels a running fetch', async () => {
    const onQueryError = vi.fn();
    const client = createQueryClient({ onQueryError });
    const landed: string[] = [];
    const answers = [deferred<InstanceRow[]>(), deferred<InstanceRow[]>(), deferred<InstanceRow[]>()];
    let call = 0;
    const fn = vi.fn(() => answers[call++].promise);
    const observer = new QueryObserver(client, { queryKey: queryKeys.instancesList, queryFn: fn });
    const unsubscribe = observer.subscribe((result) => {
      const name = result.data?.[0].spec.name;
      if (name !== undefined && landed.at(-1) !== name) landed.push(name);
    });
    answers[0].resolve(rows('first'));
    await vi.advanceTimersByTimeAsync(0);
    void invalidateInstances(client); // a refetch that will answer late, with what was true before
    await vi.advanceTimersByTimeAsync(0);
    void invalidateInstances(client); // the next batch's: it cancels the running one
    await vi.advanceTimersByTimeAsync(0);
    expect(fn).toHaveBeenCalledTimes(3);
    answers[2].resolve(rows('new'));
    await vi.advanceTimersByTimeAsync(0);
    answers[1].resolve(rows('old'));
    await vi.advanceTimersByTimeAsync(10 * retryDelayMs);
    expect(landed).toEqual(['first', 'new']);
    expect(client.getQueryData(queryKeys.instancesList)).toEqual(rows('new'));
    expect(onQueryError).not.toHaveBeenCalled();
    expect(fn).toHaveBeenCalledTimes(3);
    unsubscribe();
  });

  it('lets a list answer replace a state the stream wrote, even an answer equal to the one before', async () => {
    const client = createQueryClient({ onQueryError: () => {} });
    const stopped = [{ spec: { id: 'a', name: 'same' }, state: { state: 'stopped' } }] as unknown as InstanceRow[];
    await client.fetchQuery({ queryKey: queryKeys.instancesList, queryFn: async () => stopped });
    patchListedRows(client, new Map([['a', { state: { state: 'running', health: 'healthy', detail: null } }]]));
    expect(client.getQueryData<InstanceRow[]>(queryKeys.instancesList)?.[0].state).toEqual({ state: 'running', health: 'healthy', detail: null });
    await client.fetchQuery({ queryKey: queryKeys.instancesList, queryFn: async () => structuredClone(stopped), staleTime: 0 });
    expect(client.getQueryData<InstanceRow[]>(queryKeys.instancesList)?.[0].state).toEqual({ state: 'stopped' });
  });

  it('retries a failed fetch once, then reports its message once', async () => {
    const onQueryError = vi.fn();
    const client = createQueryClient({ onQueryError });
    const fn = vi.fn(async () => {
      throw new Error('backups_list failed: the backup root is gone');
    });
    const observer = new QueryObserver(client, { queryKey: ['backups', 'list', 'a'], queryFn: fn });
    const unsubscribe = observer.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(retryDelayMs * 5);
    expect(fn).toHaveBeenCalledTimes(2);
    expect(onQueryError).toHaveBeenCalledTimes(1);
    expect(onQueryError).toHaveBeenCalledWith('backups_list failed: the backup root is gone');
    unsubscribe();
  });

  it('neither retries nor reports a cancelled fetch', async () => {
    const onQueryError = vi.fn();
    const client = createQueryClient({ onQueryError });
    const fn = vi.fn(() => new Promise<number>(() => {}));
    const observer = new QueryObserver(client, { queryKey: ['mods', 'versions'], queryFn: fn });
    const unsubscribe = observer.subscribe(() => {});
    await client.cancelQueries({ queryKey: ['mods', 'versions'] });
    await vi.advanceTimersByTimeAsync(retryDelayMs * 5);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(onQueryError).not.toHaveBeenCalled();
    unsubscribe();
  });
});
