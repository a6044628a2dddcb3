import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import * as Tooltip from '@radix-ui/react-tooltip';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, callsOf, resetBridge } from '../../test/mock-bridge';
import { testQueryClient } from '../../test/query-client';
import { fixture } from '../../test/fixtures';
import { resetStores } from '../../test/stores';
import type { InstanceRow, State } from '../../lib/types.gen';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: [string, string][] = [];
vi.mock('../../lib/toast', () => ({
  toast: (kind: string, message: string) => void toasts.push([kind, message]),
  describeError: (error: unknown) => void toasts.push(['destructive', error instanceof Error ? error.message : String(error)]),
  dismissToast: () => {},
}));

const { Dashboard } = await import('./dashboard');
const { ConfirmHost } = await import('../../components/confirm-host');
const { useEventStore } = await import('../../stores/event-store');
const { useUpdateAvailabilityStore } = await import('../../stores/game-updates');
const { setListedState } = await import('../../test/listed-state');

const base = fixture<InstanceRow>('instance_row.json');
const row = (id: string, state: State, extra: Partial<InstanceRow> = {}): InstanceRow => ({
  ...base,
  spec: { ...base.spec, id, name: `Server ${id}` },
  state,
  stop_scheduled: null,
  ...extra,
});

function script(rows: InstanceRow[]) {
  answer('instances_list', rows);
  answer('settings_get', { entries: [{ key: 'bIsPvP', value: 'True', known: true }], server_running: false });
  answer('instance_game_version', '0.6.1');
  answer('instance_start', null);
  answer('instance_stop', null);
}

function renderDashboard() {
  const client = testQueryClient();
  const view = render(
    <QueryClientProvider client={client}>
      <Tooltip.Provider>
        <Dashboard />
        <ConfirmHost />
      </Tooltip.Provider>
    </QueryClientProvider>,
  );
  return { client, ...view };
}

const confirm = (label: string) => fireEvent.click(within(screen.getByTestId('confirm-box')).getByRole('button', { name: label }));

beforeEach(() => {
  resetBridge();
  resetStores();
  toasts.length = 0;
});
afterEach(() => vi.useRealTimers());

describe('the dashboard', () => {
  it('offers creating and importing when there are no servers, and no batch actions', async () => {
    script([]);
    renderDashboard();
    await screen.findByTestId('dashboard-empty');
    expect(screen.getByText('No servers installed on this machine yet.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Start all' })).toBeNull();
    expect(screen.getByRole('button', { name: /Create server/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Import existing' })).toBeTruthy();
  });

  it('shows the list failure with Retry, under a header of zero counts', async () => {
    answer('instances_list', () => {
      throw 'instances_list failed: the manager is gone';
    });
    renderDashboard();
    expect(await screen.findByText('instances_list failed: the manager is gone')).toBeTruthy();
    expect(screen.getByText('Can’t reach the agent')).toBeTruthy();
    expect(screen.getByText('0 running · 0 players on · 0 updates waiting')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Start all' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('draws the install progress, and says Steam went quiet 15 s after the last sample without a new event', async () => {
    script([row('a', { state: 'installing' })]);
    renderDashboard();
    await screen.findByTestId('server-card');
    vi.useFakeTimers({ now: 100_000 });
    act(() => {
      useEventStore.getState().append('a', { ts_ms: 99_000, instance: 'a', kind: { type: 'install_progress', stage: 'downloading', pct: 10, downloaded_mb: 512, total_mb: 10240 } });
      useEventStore.getState().append('a', { ts_ms: 100_000, instance: 'a', kind: { type: 'install_progress', stage: 'downloading', pct: 20, downloaded_mb: 1024, total_mb: 10240 } });
    });
    expect(screen.getByTestId('progress-line').textContent).toBe('Downloading · 1.0 / 10.0 GB · 20% · 512.0 MB/s');
    act(() => void vi.advanceTimersByTime(15_000));
    expect(screen.getByTestId('progress-line').textContent).not.toContain('quiet');
    act(() => void vi.advanceTimersByTime(5_000));
    expect(screen.getByTestId('progress-line').textContent).toBe('Downloading · 1.0 / 10.0 GB · 20% · Steam has gone quiet');
  });

  it('heads a broken install that could not reach Steam, and shows a crash with its exit code and attempt', async () => {
    script([
      row('b', { state: 'broken', reason: 'Failed to fetch SteamCMD: connection refused' }, { installed_buildid: null }),
      row('c', { state: 'crashed', attempt: 3 }, { last_exit_code: '0xC0000005', auto_restart: false }),
      row('d', { state: 'crash_loop' }, { last_exit_code: null, auto_restart: true }),
    ]);
    renderDashboard();
    const cards = await screen.findAllByTestId('server-card');
    const [broken, crashed, looping] = cards.map((card) => within(card));
    expect(broken.getByText("Couldn't reach Steam — check your internet and press Install to retry")).toBeTruthy();
    expect(broken.getByText('Failed to fetch SteamCMD: connection refused')).toBeTruthy();
    expect(broken.getByRole('button', { name: 'Install' })).toBeTruthy();
    expect(crashed.getByText('0xC0000005')).toBeTruthy();
    expect(crashed.getByText('Restart attempt 3')).toBeTruthy();
    expect(crashed.getByRole('button', { name: 'Enable auto-restart' })).toBeTruthy();
    expect(looping.queryByText(/^0x/)).toBeNull();
    fireEvent.click(looping.getByRole('button', { name: 'Disable auto-restart' }));
    expect(screen.getByText('Disable auto-restart for "Server d"?')).toBeTruthy();
  });

  it('shows the reason of a Broken state that arrives as a live event on a running card', async () => {
    script([row('r', { state: 'running', health: 'healthy', detail: null })]);
    const { client } = renderDashboard();
    const card = within(await screen.findByTestId('server-card'));
    expect(card.queryByTestId('broken-reason')).toBeNull();
    const reason = 'the server process exited during startup';
    act(() => setListedState(client, 'r', { state: 'broken', reason }));
    expect(within(await card.findByTestId('broken-reason')).getByText(reason)).toBeTruthy();
    expect(card.getByTestId('state-pill').textContent).toBe('Broken');
  });

  it('says why a running server is degraded when the program names the cause, and drops it on recovery', async () => {
    script([row('r', { state: 'running', health: 'healthy', detail: null })]);
    const { client } = renderDashboard();
    const card = within(await screen.findByTestId('server-card'));
    expect(card.queryByTestId('health-warning')).toBeNull();
    const detail = 'the REST port 8212 is held by "python3" (pid 4242, user nobody), not by this server; the admin password was not sent';
    act(() => setListedState(client, 'r', { state: 'running', health: 'degraded', detail }));
    expect(within(await card.findByTestId('health-warning')).getByText(detail)).toBeTruthy();
    act(() => setListedState(client, 'r', { state: 'running', health: 'healthy', detail: null }));
    await waitFor(() => expect(card.queryByTestId('health-warning')).toBeNull());
  });

  it('starts all 300 ms apart; leaving the page stops the sends not yet made, and a new page starts unmarked', async () => {
    const ids = ['1', '2', '3', '4', '5'];
    script(ids.map((id) => row(id, { state: 'stopped' })));
    const first = renderDashboard();
    await screen.findAllByTestId('server-card');
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Start all' }));
    expect(screen.getByText('This starts 5 servers, one after another.')).toBeTruthy();
    confirm('Start all');
    await act(async () => void vi.advanceTimersByTime(0));
    expect(callsOf('instance_start').map((call) => call.args.id)).toEqual(['1']);
    expect((screen.getByRole('button', { name: 'Start all' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => void vi.advanceTimersByTime(500));
    expect(callsOf('instance_start')).toHaveLength(2);
    first.unmount();
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(callsOf('instance_start')).toHaveLength(2);
    vi.useRealTimers();
    renderDashboard();
    await screen.findAllByTestId('server-card');
    expect((screen.getByRole('button', { name: 'Start all' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('stops all with the player warning, one toast per failure, and the mark cleared once all answered', async () => {
    script([row('1', { state: 'running', health: 'healthy', detail: null }), row('2', { state: 'running', health: 'healthy', detail: null }), row('3', { state: 'stopped' })]);
    answer('instance_stop', ({ id }: Record<string, unknown>) => {
      if (id === '2') throw 'instance_stop failed: Server 2 is not running';
      return null;
    });
    renderDashboard();
    await screen.findAllByTestId('server-card');
    act(() => {
      useEventStore.getState().append('1', { ts_ms: 1, instance: '1', kind: { type: 'metrics', serverfps: 60, players: 3, uptime: 1, rss_mb: 900 } });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Stop all' }));
    expect(screen.getByText('3 players online; they get a 30-second warning before the server stops.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop all in…' })).toBeTruthy();
    confirm('Stop all');
    await waitFor(() => expect(callsOf('instance_stop')).toHaveLength(2));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Stop all' }) as HTMLButtonElement).disabled).toBe(false));
    expect(toasts).toEqual([['destructive', 'instance_stop failed: Server 2 is not running']]);
  });

  it('updates all and words the toast from the ids the back end dispatched', async () => {
    script([row('1', { state: 'running', health: 'healthy', detail: null }), row('2', { state: 'stopped' }), row('3', { state: 'stopped' })]);
    answer('update_all', ['1', '2']);
    renderDashboard();
    await screen.findAllByTestId('server-card');
    act(() => ['1', '2', '3'].forEach((id) => useUpdateAvailabilityStore.getState().setAvailable(id, { installed: 1, remote: 2 })));
    expect(screen.getByText('1 running · 0 players on · 3 updates waiting')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Update all →' }));
    expect(screen.getByText('This dispatches the patch-day update for 3 servers with a pending update.')).toBeTruthy();
    confirm('Update all');
    await waitFor(() => expect(toasts).toContainEqual(['success', 'Update dispatched for 2 of 3 servers']));
  });
});
