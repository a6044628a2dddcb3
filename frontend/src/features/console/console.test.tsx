import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { UiEvent, UiEventKind } from '../../lib/types.gen';
import { answer, callsOf, resetBridge } from '../../test/mock-bridge';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: [string, string][] = [];
vi.mock('../../lib/toast', () => ({
  toast: (kind: string, message: string) => void toasts.push([kind, message]),
  describeError: (error: unknown) => void toasts.push(['destructive', error instanceof Error ? error.message : String(error)]),
  dismissToast: () => {},
}));

const { useEventStore } = await import('../../stores/event-store');
const { consoleRows, rowLine, followsAfterScroll } = await import('./rows');
const { ConsoleTab } = await import('./console-tab');

const at = (ts_ms: number | null, kind: UiEventKind, level?: UiEvent['level']): UiEvent => ({ ts_ms, instance: 'a', kind, level });
const log = (i: number, level: UiEvent['level'] = 'info') => at(1_000_000 + i * 1000, { type: 'log', message: `line ${i}`, notice: 'plain', profile_path: null }, level);

function renderTab(state: string) {
  const client = testQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return render(<ConsoleTab id="a" state={{ state } as never} />, { wrapper });
}

let clipboard: string[] = [];
beforeEach(() => {
  resetBridge();
  resetStores();
  toasts.length = 0;
  clipboard = [];
  answer('instances_list', []);
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void clipboard.push(text) } });
});

describe('console rows', () => {
  it.each<[UiEventKind, string, string | undefined]>([
    [{ type: 'command', command: 'broadcast', detail: 'hi' }, 'Broadcast: "hi"', undefined],
    [{ type: 'command', command: 'restart_now', detail: 'x' }, 'Ran restart now', 'x'],
    [{ type: 'command', command: 'kick', detail: '' }, 'Kicked player', undefined],
    [{ type: 'update_available', installed: null, remote: 24370498 }, 'Update available: — → 24370498', undefined],
    [{ type: 'catalog_drift', new_keys: ['a', 'b'], removed_keys: [], changed_defaults: 3 }, 'Catalog drift: 2 new · 0 removed · 3 changed', undefined],
    [{ type: 'player_left', name: 'Kai' }, 'Kai left', undefined],
  ])('%j reads %s', (kind, label, dim) => {
    const rows = consoleRows([at(1, kind)], 'all');
    expect(rows.map((row) => [row.label, row.dim])).toEqual([[label, dim]]);
  });

  it('lists no state, metrics, install or scheduled-stop events', () => {
    const kinds: UiEventKind[] = [
      { type: 'state', state: { state: 'running' } as never },
      { type: 'metrics', serverfps: 1, players: 1, uptime: 1, rss_mb: 1 },
      { type: 'install_progress', stage: 's', pct: 1, downloaded_mb: 1, total_mb: 1 },
      { type: 'stop_scheduled', deadline_ms: 1, message: null },
      { type: 'stop_cancelled' },
    ];
    expect(consoleRows(kinds.map((kind) => at(1, kind)), 'all')).toEqual([]);
  });

  it('sorts by time, untimed rows last, equal times in list order', () => {
    const events = [at(null, { type: 'log', message: 'n1', notice: 'plain', profile_path: null }), at(5, { type: 'log', message: 'b', notice: 'plain', profile_path: null }), at(2, { type: 'log', message: 'a', notice: 'plain', profile_path: null }), at(null, { type: 'log', message: 'n2', notice: 'plain', profile_path: null }), at(5, { type: 'log', message: 'c', notice: 'plain', profile_path: null })];
    expect(consoleRows(events, 'all').map((row) => row.label)).toEqual(['a', 'b', 'c', 'n1', 'n2']);
  });

  it.each([
    ['all', ['a', 'b', 'c']],
    ['warnings', ['b']],
    ['chat', ['c']],
  ] as const)('the %s filter keeps %j', (filter, labels) => {
    const events = [at(1, { type: 'log', message: 'a', notice: 'plain', profile_path: null }), at(2, { type: 'error', message: 'b', notice: 'plain', profile_path: null }, 'warn'), at(3, { type: 'log', message: 'c', notice: 'plain', profile_path: null }, 'chat')];
    expect(consoleRows(events, filter).map((row) => row.label)).toEqual(labels);
  });

  it('copies a row as time, five-character tag, label and dimmed text', () => {
    const [row] = consoleRows([at(null, { type: 'command', command: 'kick', detail: 'Kai' }, 'cmd')], 'all');
    expect(rowLine(row)).toBe('— CMD   Kicked player Kai');
  });

  it.each([
    [1000, 610, 390, true],
    [1000, 578, 390, true],
    [1000, 577, 390, false],
    [1000, 510, 390, false],
  ])('content %s scrolled to %s in %s px follows: %s', (height, top, visible, follows) => expect(followsAfterScroll(height, top, visible)).toBe(follows));
});

describe('console tab', () => {
  it('shows the newest 150 of 500 kept lines and copies all 500', async () => {
    const store = useEventStore.getState();
    act(() => {
      for (let i = 0; i < 600; i++) store.append('a', log(i));
    });
    renderTab('running');
    await waitFor(() => expect(screen.getAllByTestId('console-row')).toHaveLength(150));
    expect(screen.getAllByTestId('console-row')[0].textContent).toContain('line 450');
    fireEvent.click(screen.getByRole('button', { name: 'Copy log' }));
    await waitFor(() => expect(toasts).toContainEqual(['info', 'Log copied']));
    const lines = clipboard[0].split('\n');
    expect(lines).toHaveLength(500);
    expect(lines[0]).toMatch(/^\d\d:\d\d:\d\d INFO {2}line 100$/);
  });

  it('says no matching events under a filter that keeps nothing', async () => {
    act(() => useEventStore.getState().append('a', log(1)));
    renderTab('running');
    fireEvent.click(await screen.findByRole('radio', { name: 'Warnings' }));
    expect(await screen.findByText('No matching events')).toBeTruthy();
    expect(screen.getByText('Try a different filter.')).toBeTruthy();
  });

  it('pauses following when scrolled up and follows again near the bottom', async () => {
    act(() => useEventStore.getState().append('a', log(0)));
    renderTab('running');
    const area = await screen.findByTestId('console-log');
    let top = 0;
    Object.defineProperty(area, 'scrollHeight', { configurable: true, get: () => 1000 });
    Object.defineProperty(area, 'clientHeight', { configurable: true, get: () => 390 });
    Object.defineProperty(area, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = Math.min(v, 610)) });
    act(() => useEventStore.getState().append('a', log(1)));
    expect(top).toBe(610);
    top = 510;
    fireEvent.scroll(area);
    act(() => useEventStore.getState().append('a', log(2)));
    expect(top).toBe(510);
    top = 590;
    fireEvent.scroll(area);
    act(() => useEventStore.getState().append('a', log(3)));
    expect(top).toBe(610);
  });

  it('sends the broadcast trimmed, never a blank one, and saves the world', async () => {
    answer('server_broadcast', null);
    answer('save_world', null);
    renderTab('running');
    const field = screen.getByRole('textbox', { name: 'Broadcast message' });
    fireEvent.change(field, { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  hello  ' } });
    fireEvent.submit(field);
    await waitFor(() => expect(toasts).toContainEqual(['success', 'Broadcast sent']));
    expect(callsOf('server_broadcast')[0].args).toEqual({ id: 'a', message: 'hello' });
    expect((field as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Save world' }));
    await waitFor(() => expect(toasts).toContainEqual(['success', 'World saved']));
  });

  it.each(['stopped', 'starting', 'stopping'])('disables Save world and broadcasting while %s', (state) => {
    renderTab(state);
    expect((screen.getByRole('button', { name: 'Save world' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('textbox', { name: 'Broadcast message' }) as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByText('Broadcasting is disabled while the server is not running.')).toBeTruthy();
  });

  it('keeps a failed broadcast in the field with the back end’s text', async () => {
    answer('server_broadcast', () => {
      throw 'The server is not reachable.';
    });
    renderTab('running');
    const field = screen.getByRole('textbox', { name: 'Broadcast message' });
    fireEvent.change(field, { target: { value: 'hi' } });
    fireEvent.submit(field);
    await waitFor(() => expect(toasts).toContainEqual(['destructive', 'The server is not reachable.']));
    expect((field as HTMLInputElement).value).toBe('hi');
  });
});
