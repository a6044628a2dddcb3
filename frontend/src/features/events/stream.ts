// The live event stream's connection: three attempts (at once, after 0.5 s, after 2 s more), then a sticky toast
// for the rest of the page's life; a held subscription is renewed every 60 s, which replaces the previous one on
// the back end, so renewal never unsubscribes.
import type { UiEvent } from '../../lib/types.gen';

export const subscribeFailedToastId = 'events-subscribe-failed';
export const subscribeFailedText = 'Live updates are not connected. Restart Hostwarden to reconnect.';
export const renewalMs = 60_000;
export const retryDelaysMs = [500, 2000] as const;

/** A channel as the stream uses it: its handler can be silenced, and it can be let go. */
export type StreamChannel = { onmessage: (batch: UiEvent[]) => void; close: () => void };

export type StreamDeps = {
  createChannel: (handler: (batch: UiEvent[]) => void) => StreamChannel;
  subscribe: (channel: StreamChannel) => Promise<number>;
  unsubscribe: (subscription: number) => Promise<unknown>;
  status: { setConnecting: () => void; setSubscribed: () => void; setFailed: () => void };
  showFailure: (id: string, text: string) => void;
  dismissFailure: (id: string) => void;
};

const silence = (channel: StreamChannel | null) => {
  if (!channel) return;
  channel.onmessage = () => {};
  channel.close();
};

/** Starts the stream; answers the function that stops it. */
export function startEventStream(onBatch: (batch: UiEvent[]) => void, deps: StreamDeps): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let channel: StreamChannel | null = null;
  let subscription: number | null = null;

  const schedule = (attempt: number, delay: number) => {
    timer = setTimeout(() => {
      timer = null;
      void tryAttempt(attempt);
    }, delay);
  };

  const tryAttempt = async (attempt: number) => {
    const fresh = deps.createChannel(onBatch);
    let number: number;
    try {
      number = await deps.subscribe(fresh);
    } catch {
      silence(fresh);
      if (stopped) return;
      deps.status.setConnecting();
      if (attempt < retryDelaysMs.length) schedule(attempt + 1, retryDelaysMs[attempt]);
      else {
        deps.status.setFailed();
        deps.showFailure(subscribeFailedToastId, subscribeFailedText);
      }
      return;
    }
    if (stopped) {
      silence(fresh);
      deps.unsubscribe(number).catch(() => {});
      return;
    }
    silence(channel);
    channel = fresh;
    subscription = number;
    deps.status.setSubscribed();
    deps.dismissFailure(subscribeFailedToastId);
    schedule(0, renewalMs);
  };

  deps.status.setConnecting();
  void tryAttempt(0);

  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    silence(channel);
    channel = null;
    if (subscription !== null) deps.unsubscribe(subscription).catch(() => {});
    subscription = null;
  };
}
