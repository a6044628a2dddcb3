import { waitFor } from '@testing-library/dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A socket that greets at once, as the shell's does, and records nothing else.
class FakeSocket {
  static opened = 0;
  static protocols: string[] = [];
  static last: FakeSocket | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(_url: string, protocols: string[]) {
    FakeSocket.opened++;
    FakeSocket.protocols = protocols;
    FakeSocket.last = this;
    queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ kind: 'hello', client: 7 }) }));
  }
}

function answer(status: number, body: string, headers: Record<string, string> = {}) {
  return vi.fn(async () => new Response(body, { status, headers }));
}

// A command's failure as the shell answers it: 200 with the outcome "failed".
function failed(body: string) {
  return answer(200, body, { 'X-Hostwarden-Outcome': 'failed' });
}

const spentText = 'This launch address was already used or is no longer valid. Start Hostwarden again to get a new address.';

describe('bridge', () => {
  beforeEach(() => {
    vi.resetModules();
    vi.stubGlobal('WebSocket', FakeSocket);
    sessionStorage.setItem('hostwarden.token', 'kept-token');
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    sessionStorage.clear();
    history.replaceState(null, '', '/');
  });

  it.each([
    { status: 200, body: '"0.1.0-beta.21"', outcome: 'resolves', value: '0.1.0-beta.21' },
    { status: 200, body: 'null', outcome: 'resolves', value: null },
    { status: 200, body: '{"error":"a result","kind":"no_session"}', outcome: 'resolves', value: { error: 'a result', kind: 'no_session' } },
    { status: 200, body: '"Command nope not found"', failed: true, outcome: 'rejects', value: 'Command nope not found' },
  ])('answer $status $body $outcome', async ({ status, body, failed, outcome, value }) => {
    const fetch = answer(status, body, failed ? { 'X-Hostwarden-Outcome': 'failed' } : {});
    vi.stubGlobal('fetch', fetch);
    const { invoke } = await import('./bridge');
    const call = invoke('some_command', { id: 'x' });
    if (outcome === 'resolves') await expect(call).resolves.toEqual(value);
    else await expect(call).rejects.toBe(value);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/some_command');
    expect(init.body).toBe('{"id":"x"}');
    expect((init.headers as Record<string, string>)['X-Hostwarden-Client']).toBe('0'); // a plain call does not wait for the socket
    expect((init.headers as Record<string, string>)['X-Hostwarden-Token']).toBe('kept-token');
    expect(init.credentials).toBe('omit');
    expect(FakeSocket.protocols).toEqual(['hostwarden', 'hostwarden.token.kept-token']);
  });

  it('waits for the socket when a call carries a channel, and names the client from then on', async () => {
    const fetch = answer(200, '1');
    vi.stubGlobal('fetch', fetch);
    const { Channel, invoke } = await import('./bridge');
    await invoke('events_subscribe', { channel: new Channel() });
    await invoke('app_version');
    const clients = fetch.mock.calls.map((call) => ((call as unknown as [string, RequestInit])[1].headers as Record<string, string>)['X-Hostwarden-Client']);
    expect(clients).toEqual(['7', '7']);
    expect((fetch.mock.calls[0] as unknown as [string, RequestInit])[1].body).toMatch(/^\{"channel":"__CHANNEL__:\d+"\}$/);
  });

  it('trades the launch key once, drops it from the address and keeps the session for the tab', async () => {
    sessionStorage.clear();
    const key = 'ab'.repeat(32);
    history.replaceState(null, '', `/some/view?x=1#key=${key}`);
    const fetch = vi.fn(async (url: string) =>
      url === '/ipc/session' ? new Response('{"token":"fresh-token"}', { status: 200 }) : new Response('"ok"', { status: 200 }),
    );
    vi.stubGlobal('fetch', fetch);
    const { invoke } = await import('./bridge');
    await Promise.all([invoke('a'), invoke('b')]);
    const calls = fetch.mock.calls as unknown as [string, RequestInit][];
    const trades = calls.filter(([url]) => url === '/ipc/session');
    expect(trades).toHaveLength(1);
    expect((trades[0][1].headers as Record<string, string>)['X-Hostwarden-Key']).toBe(key);
    expect(trades[0][1].body).toBeUndefined();
    expect(location.hash).toBe('');
    expect(`${location.pathname}${location.search}`).toBe('/some/view?x=1');
    expect(sessionStorage.getItem('hostwarden.token')).toBe('fresh-token');
    for (const [url, init] of calls.filter(([url]) => url !== '/ipc/session'))
      expect((init.headers as Record<string, string>)['X-Hostwarden-Token'], url).toBe('fresh-token');
  });

  it('without a key or a kept session, calls fail with the sentence and nothing is sent', async () => {
    sessionStorage.clear();
    const fetch = answer(200, '"never"');
    vi.stubGlobal('fetch', fetch);
    const { invoke, BridgeError, noSessionText } = await import('./bridge');
    const call = invoke('app_version');
    await expect(call).rejects.toBeInstanceOf(BridgeError);
    await expect(call).rejects.toThrow(noSessionText);
    expect(fetch).not.toHaveBeenCalled();
  });

  it('a spent key is reported with the shell\'s sentence and kind, and no further call is sent', async () => {
    sessionStorage.clear();
    history.replaceState(null, '', `/#key=${'cd'.repeat(32)}`);
    const fetch = answer(403, JSON.stringify({ error: spentText, kind: 'launch_address_spent' }));
    vi.stubGlobal('fetch', fetch);
    const { invoke, onSessionChange, sessionRefusal } = await import('./bridge');
    const changes = vi.fn();
    onSessionChange(changes);
    expect(sessionRefusal()).toBeNull(); // the key is still to be traded
    await expect(invoke('app_version')).rejects.toThrow(spentText);
    expect(sessionRefusal()).toEqual({ kind: 'launch_address_spent', text: spentText });
    expect(changes).toHaveBeenCalled();
    await expect(invoke('instances_list')).rejects.toThrow(spentText);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it('a spent key beside a session the tab holds keeps that session', async () => {
    history.replaceState(null, '', `/#key=${'cd'.repeat(32)}`);
    vi.stubGlobal('fetch', vi.fn(async (url: string) =>
      url === '/ipc/session' ? new Response(JSON.stringify({ error: spentText, kind: 'launch_address_spent' }), { status: 403 }) : new Response('"1"', { status: 200 }),
    ));
    const { invoke, sessionRefusal } = await import('./bridge');
    await expect(invoke('app_version')).resolves.toBe('1');
    expect(sessionRefusal()).toBeNull();
  });

  it('a token the shell does not know (it was started again) leaves the tab without a session', async () => {
    const { noSessionText } = await import('./bridge');
    const fetch = answer(401, JSON.stringify({ error: noSessionText, kind: 'no_session' }));
    vi.stubGlobal('fetch', fetch);
    const { invoke, sessionRefusal, BridgeError } = await import('./bridge');
    await expect(invoke('app_version')).rejects.toBeInstanceOf(BridgeError);
    expect(sessionRefusal()).toEqual({ kind: 'no_session', text: noSessionText });
    expect(sessionStorage.getItem('hostwarden.token')).toBeNull();
    await expect(invoke('app_version')).rejects.toThrow(noSessionText);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it('a new address opened in the tab is traded when the fragment changes, and a refused page signs in', async () => {
    sessionStorage.clear();
    history.replaceState(null, '', `/#key=${'cd'.repeat(32)}`);
    const trades: string[] = [];
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
      if (url !== '/ipc/session') return new Response('"1"', { status: 200 });
      const key = (init.headers as Record<string, string>)['X-Hostwarden-Key'];
      trades.push(key);
      return trades.length === 1
        ? new Response(JSON.stringify({ error: spentText, kind: 'launch_address_spent' }), { status: 403 })
        : new Response('{"token":"new-token"}', { status: 200 });
    }));
    const { followLaunchAddresses, invoke, onSessionChange, sessionRefusal } = await import('./bridge');
    followLaunchAddresses();
    await expect(invoke('app_version')).rejects.toThrow(spentText);
    const changes = vi.fn();
    onSessionChange(changes);
    const key = 'ef'.repeat(32);
    history.replaceState(null, '', `/#key=${key}`);
    dispatchEvent(new HashChangeEvent('hashchange'));
    await waitFor(() => expect(sessionRefusal()).toBeNull());
    expect(changes).toHaveBeenCalled();
    expect(trades).toEqual(['cd'.repeat(32), key]);
    expect(location.hash).toBe('');
    expect(sessionStorage.getItem('hostwarden.token')).toBe('new-token');
    await expect(invoke('app_version')).resolves.toBe('1');
  });

  it('names shell commands safely in the path', async () => {
    const fetch = answer(200, 'false');
    vi.stubGlobal('fetch', fetch);
    const { invoke } = await import('./bridge');
    await invoke('plugin:window|is_maximized');
    expect((fetch.mock.calls[0] as unknown as [string])[0]).toBe('/ipc/plugin%3Awindow%7Cis_maximized');
  });

  it.each([
    [403, '"Forbidden."'],
    [503, '"Hostwarden is shutting down."'],
  ])('a refusal of the shell itself (%i) is a BridgeError, not a failure text', async (status, body) => {
    vi.stubGlobal('fetch', answer(status, body));
    const { invoke, BridgeError } = await import('./bridge');
    await expect(invoke('app_version')).rejects.toBeInstanceOf(BridgeError);
  });

  it('carries a failure\'s remedy as a field of its own, and the failure still reads as its text', async () => {
    vi.stubGlobal('fetch', failed(JSON.stringify({ error: 'firewall_apply failed: could not add … Run this in a terminal: sudo nft x', remedy: 'sudo nft x' })));
    const { invoke, wrapResult } = await import('./bridge');
    const failure = await invoke('firewall_apply', { id: 'a' }).catch((error: unknown) => error);
    expect(String(failure)).toBe('firewall_apply failed: could not add … Run this in a terminal: sudo nft x');
    await expect(wrapResult(Promise.reject(failure))).resolves.toEqual({
      status: 'error',
      error: 'firewall_apply failed: could not add … Run this in a terminal: sudo nft x',
      remedy: 'sudo nft x',
    });
  });

  it('carries a failure\'s kind as a field of its own, and a kind the page does not know reads as a plain failure', async () => {
    const { invoke, wrapResult } = await import('./bridge');
    const text = 'app_update_check failed: Could not fetch a valid release JSON from the remote';
    vi.stubGlobal('fetch', failed(JSON.stringify({ error: text, kind: 'release_not_published' })));
    const failure = await invoke('app_update_check').catch((error: unknown) => error);
    expect(String(failure)).toBe(text);
    await expect(wrapResult(Promise.reject(failure))).resolves.toEqual({ status: 'error', error: text, kind: 'release_not_published' });

    vi.stubGlobal('fetch', failed(JSON.stringify({ error: text, kind: 'something_newer' })));
    const unknown = await invoke('app_update_check').catch((error: unknown) => error);
    await expect(wrapResult(Promise.reject(unknown))).resolves.toEqual({ status: 'error', error: text });
  });

  it('carries the key a refusal of one setting names, and drops a key beside a kind the page does not know', async () => {
    const { invoke, wrapResult } = await import('./bridge');
    const { refusedSettingOf, unwrap } = await import('./result');
    const text = 'settings_save failed: invalid spec: PalWorldSettings.ini: keep the value of "ServerName" between one pair of double quotes';
    vi.stubGlobal('fetch', failed(JSON.stringify({ error: text, kind: 'setting_refused', key: 'ServerName' })));
    const failure = await invoke('settings_save', { id: 'a', changes: [] }).catch((error: unknown) => error);
    expect(String(failure)).toBe(text);
    await expect(wrapResult(Promise.reject(failure))).resolves.toEqual({ status: 'error', error: text, kind: 'setting_refused', key: 'ServerName' });
    const thrown = await unwrap(wrapResult(Promise.reject(failure))).catch((error: unknown) => error);
    expect(refusedSettingOf(thrown)).toBe('ServerName');

    vi.stubGlobal('fetch', failed(JSON.stringify({ error: text, kind: 'something_newer', key: 'ServerName' })));
    const unknown = await invoke('settings_save', { id: 'a', changes: [] }).catch((error: unknown) => error);
    await expect(wrapResult(Promise.reject(unknown))).resolves.toEqual({ status: 'error', error: text });
  });

  it('wraps failure texts into the error envelope and passes other failures on', async () => {
    const { wrapResult, BridgeError } = await import('./bridge');
    await expect(wrapResult(Promise.resolve(3))).resolves.toEqual({ status: 'ok', data: 3 });
    await expect(wrapResult(Promise.reject('x failed: y'))).resolves.toEqual({ status: 'error', error: 'x failed: y' });
    await expect(wrapResult(Promise.reject(new BridgeError('gone')))).rejects.toBeInstanceOf(BridgeError);
  });

  it('routes channel messages and events by id', async () => {
    const { Channel, deliver } = await import('./bridge');
    const received: unknown[] = [];
    const channel = new Channel<number[]>((message) => received.push(message));
    expect(JSON.stringify({ channel })).toBe(`{"channel":"__CHANNEL__:${channel.id}"}`);
    deliver({ kind: 'channel', id: channel.id, message: [1, 2] });
    deliver({ kind: 'channel', id: channel.id + 1, message: 'not mine' });
    channel.close();
    deliver({ kind: 'channel', id: channel.id, message: 'after close' });
    expect(received).toEqual([[1, 2]]);
  });

  it('parses results with a schema instead of trusting them', async () => {
    vi.stubGlobal('fetch', answer(200, '42'));
    const { invoke } = await import('./bridge');
    const { z } = await import('zod');
    await expect(invoke('app_version', undefined, z.string())).rejects.toThrow();
  });

  it('tells the lag handlers when the socket closed and a new one was greeted, not at the first greeting', async () => {
    vi.stubGlobal('fetch', answer(200, '1'));
    const { Channel, invoke, onLagged } = await import('./bridge');
    const lags: unknown[] = [];
    await onLagged((lagged) => lags.push(lagged));
    expect(lags).toEqual([]);
    FakeSocket.last?.onclose?.();
    await invoke('events_subscribe', { channel: new Channel() });
    expect(lags).toEqual([{ missed: 0, reconnected: true }]);
  });

  it('hands the lag notice to every lag handler and to no event listener', async () => {
    const { deliver, laggedEvent, onLagged } = await import('./bridge');
    const seen: number[] = [];
    const stop = await onLagged(({ missed }) => seen.push(missed));
    await onLagged(({ missed }) => seen.push(missed * 10));
    deliver({ kind: 'event', event: laggedEvent, id: 0, payload: { missed: 3 } });
    deliver({ kind: 'event', event: laggedEvent, id: 0, payload: { other: 1 } });
    stop();
    deliver({ kind: 'event', event: laggedEvent, id: 0, payload: { missed: 2 } });
    expect(seen).toEqual([3, 30, 20]);
  });
});

describe('inside the shell', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    sessionStorage.clear();
    history.replaceState(null, '', '/');
  });

  it('counts a page as inside while it trades its launch key, with a held token, and not without either', async () => {
    vi.resetModules();
    const { hasShell, invoke } = await import('./bridge');
    expect(hasShell()).toBe(false);
    history.replaceState(null, '', `/#key=${'a'.repeat(64)}`);
    expect(hasShell()).toBe(true);
    let answerTrade: (response: Response) => void = () => {};
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((resolve) => (answerTrade = resolve))));
    vi.stubGlobal('WebSocket', FakeSocket);
    void invoke('app_version').catch(() => {});
    expect(location.hash).toBe('');
    expect(hasShell()).toBe(true); // the key has left the address; the token is not stored yet
    answerTrade(new Response('{"token":"t"}', { status: 200 }));
    await waitFor(() => expect(sessionStorage.getItem('hostwarden.token')).toBe('t'));
  });
});
