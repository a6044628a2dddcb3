import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startEventStream, subscribeFailedText, subscribeFailedToastId, type StreamChannel, type StreamDeps } from './stream';

type Pending = { resolve: (n: number) => void; reject: (e: unknown) => void };

// A scripted back end: each subscribe waits for the test to answer it.
function harness() {
  const pending: Pending[] = [];
  const channels: (StreamChannel & { closed: boolean })[] = [];
  const log: string[] = [];
  const deps: StreamDeps = {
    createChannel: (handler) => {
      const channel = { onmessage: handler, closed: false, close() { this.closed = true; } };
      channels.push(channel);
      return channel;
    },
    subscribe: () => new Promise<number>((resolve, reject) => pending.push({ resolve, reject })),
    unsubscribe: vi.fn(async (n: number) => void log.push(`unsubscribe ${n}`)),
    status: { setConnecting: () => log.push('connecting'), setSubscribed: () => log.push('connected'), setFailed: () => log.push('failed') },
    showFailure: vi.fn(),
    dismissFailure: vi.fn(),
  };
  return { pending, channels, log, deps };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the event stream connection', () => {
  it('tries at 0 s, 0.5 s and 2.5 s, then fails for good with one sticky toast', async () => {
    const h = harness();
    startEventStream(() => {}, h.deps);
    expect(h.pending).toHaveLength(1);
    h.pending[0].reject('no');
    await flush();
    await vi.advanceTimersByTimeAsync(499);
    expect(h.pending).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.pending).toHaveLength(2);
    h.pending[1].reject('no');
    await flush();
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.pending).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.pending).toHaveLength(3);
    h.pending[2].reject('no');
    await flush();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(h.pending).toHaveLength(3);
    expect(h.log.at(-1)).toBe('failed');
    expect(h.deps.showFailure).toHaveBeenCalledTimes(1);
    expect(h.deps.showFailure).toHaveBeenCalledWith(subscribeFailedToastId, subscribeFailedText);
    expect(h.channels.every((c) => c.closed)).toBe(true);
  });

  it('connects on a later attempt and renews every 60 s without unsubscribing, silencing the old channel', async () => {
    const h = harness();
    const onBatch = vi.fn();
    startEventStream(onBatch, h.deps);
    h.pending[0].reject('no');
    await flush();
    await vi.advanceTimersByTimeAsync(500);
    h.pending[1].resolve(7);
    await flush();
    expect(h.log.at(-1)).toBe('connected');
    expect(h.deps.dismissFailure).toHaveBeenCalledWith(subscribeFailedToastId);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(h.pending).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.pending).toHaveLength(3);
    h.pending[2].resolve(8);
    await flush();
    expect(h.deps.unsubscribe).not.toHaveBeenCalled();
    h.channels[1].onmessage([]);
    expect(onBatch).not.toHaveBeenCalled();
    h.channels[2].onmessage([]);
    expect(onBatch).toHaveBeenCalledTimes(1);
  });

  it('unsubscribes the held number on stop, and a late answer after stop at once', async () => {
    const h = harness();
    const stop = startEventStream(() => {}, h.deps);
    h.pending[0].resolve(3);
    await flush();
    await vi.advanceTimersByTimeAsync(60_000);
    stop();
    expect(h.deps.unsubscribe).toHaveBeenCalledWith(3);
    h.pending[1].resolve(4);
    await flush();
    expect(h.deps.unsubscribe).toHaveBeenLastCalledWith(4);
    expect(h.channels[1].closed).toBe(true);
    expect(h.log.filter((l) => l === 'connected')).toHaveLength(1);
  });

  it('makes no retry when a failure arrives after stop', async () => {
    const h = harness();
    const stop = startEventStream(() => {}, h.deps);
    stop();
    h.pending[0].reject('no');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.pending).toHaveLength(1);
    expect(h.deps.showFailure).not.toHaveBeenCalled();
  });
});
