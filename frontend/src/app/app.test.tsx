// The application over a scripted bridge: gate, frame, close prompt, confirm queue, error boundary.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, callsOf, closeEventConnection, emitWindowEvent, resetBridge } from '../test/mock-bridge';
import { testQueryClient } from '../test/query-client';
import { fixture } from '../test/fixtures';
import { resetStores } from '../test/stores';
import type { AppSettingsDto, InstanceRow } from '../lib/types.gen';

vi.mock('../lib/bridge', async () => (await import('../test/mock-bridge')).bridgeModule);

const { App } = await import('./app');
const { useConfirmStore, openConfirm } = await import('../stores/confirm');
const { useNavGuardStore } = await import('../stores/nav-guard');
const { useViewStore } = await import('../stores/app-stores');
const { useEventStore } = await import('../stores/event-store');
const { setListedState } = await import('../test/listed-state');
const { WindowErrorBoundary } = await import('./frame/error-boundary');
const { forgetInstallStatus } = await import('../features/gates/install-overlay');

const settings = fixture<Record<string, AppSettingsDto>>('app_records.json').AppSettingsDto;
const row = fixture<InstanceRow>('instance_row.json');
const bare = fixture<InstanceRow>('instance_row_bare.json');

function renderApp() {
  const client = testQueryClient();
  render(
    <WindowErrorBoundary client={client}>
      <App client={client} />
    </WindowErrorBoundary>,
  );
  return client;
}

function scriptBackEnd({ accepted = true, rows = [row, bare] }: { accepted?: boolean; rows?: InstanceRow[] } = {}) {
  answer('appsettings_get', { ...settings, eula_acceptance_required: !accepted });
  answer('eula_accept', { ...settings, eula_acceptance_required: false });
  answer('app_version', '0.1.0-beta.21');
  answer('instances_list', rows);
  answer('events_subscribe', 1);
  answer('events_unsubscribe', null);
  answer('app_update_install_status', { kind: 'idle' });
  answer('app_exit_ack', true);
  answer('app_exit_cancel', true);
  answer('plugin:window|is_maximized', false);
  answer('plugin:event|listen', 1);
}

beforeEach(() => {
  resetBridge();
  resetStores();
  forgetInstallStatus();
});

describe('the EULA gate', () => {
  it('stands in for the frame until accepted, then shows it without asking for the settings again', async () => {
    scriptBackEnd({ accepted: false });
    renderApp();
    const gate = await screen.findByTestId('eula-gate');
    expect(within(gate).getByText('Accept the Hostwarden EULA to continue')).toBeTruthy();
    // The focus starts on the key terms, so Enter neither quits nor accepts.
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Key terms');
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(callsOf('app_shutdown')).toHaveLength(0);
    expect(screen.queryByTestId('app-shell')).toBeNull();
    fireEvent.click(within(gate).getByText('Accept'));
    await screen.findByTestId('app-shell');
    expect(callsOf('appsettings_get')).toHaveLength(1);
    expect(callsOf('eula_accept')).toHaveLength(1);
  });

  it('shows the gate when the settings cannot be read', async () => {
    scriptBackEnd();
    answer('appsettings_get', () => {
      throw 'appsettings_get failed: app.json is unreadable';
    });
    renderApp();
    await screen.findByTestId('eula-gate');
  });
});

describe('the frame', () => {
  it('lists the servers with their state dots, figures and the agent footer', async () => {
    scriptBackEnd();
    const client = renderApp();
    const rows = await screen.findAllByTestId('server-row');
    expect(rows.map((r) => r.textContent)).toEqual(['Palworld "Main"—', `${bare.spec.name}—`]);
    expect(rows[0].querySelector('[data-state]')?.getAttribute('data-state')).toBe('running');
    expect(screen.getByTestId('agent-footer').textContent).toBe('Agent connected · 2 servers');
    expect((await screen.findByTestId('app-version')).textContent).toBe('v0.1.0-beta.21');
    act(() => useEventStore.getState().append(row.spec.id, { ts_ms: 1, instance: row.spec.id, kind: { type: 'metrics', serverfps: 60, players: 3, uptime: 9, rss_mb: null } }));
    expect(screen.getAllByTestId('server-row')[0].textContent).toBe('Palworld "Main"3');
    act(() => setListedState(client, row.spec.id, { state: 'crashed', attempt: 1 }));
    // The cache tells its views on its next turn.
    await waitFor(() => expect(screen.getAllByTestId('server-row')[0].textContent).toBe('Palworld "Main"!'));
  });

  it('asks before leaving unsaved settings, and cancelling keeps the view', async () => {
    scriptBackEnd();
    renderApp();
    const rows = await screen.findAllByTestId('server-row');
    act(() => useNavGuardStore.getState().setDirty(true));
    fireEvent.click(rows[1]);
    const box = await screen.findByTestId('confirm-box');
    expect(within(box).getByText('Discard unsaved settings changes?')).toBeTruthy();
    fireEvent.click(within(box).getByText('Cancel'));
    expect(useViewStore.getState().view).toEqual({ view: 'dashboard' });
    fireEvent.click(rows[1]);
    fireEvent.click(within(await screen.findByTestId('confirm-box')).getByText('Discard changes'));
    expect(useViewStore.getState().view).toEqual({ view: 'server', id: bare.spec.id });
  });
});

describe('the close prompt', () => {
  it('acknowledges at once, words the prompt from the counts, and sends the chosen exit', async () => {
    scriptBackEnd();
    const keepAnswer = false;
    answer('app_close_keep_running', () => keepAnswer);
    renderApp();
    await screen.findByTestId('app-shell');
    act(() => emitWindowEvent('app-exit-requested', { running: 1, updating: 0, busy: 0 }));
    expect(callsOf('app_exit_ack')).toHaveLength(1);
    const box = await screen.findByTestId('confirm-box');
    expect(within(box).getByText('Close Hostwarden with 1 server running?')).toBeTruthy();
    fireEvent.click(within(box).getByText('Keep servers running'));
    // The servers stay up, so the overlay does not say they are stopping.
    expect(within(screen.getByTestId('stopping-overlay')).getByRole('heading').textContent).toBe('Closing Hostwarden');
    expect(screen.getByTestId('stopping-overlay').textContent).not.toMatch(/Stopping|all down/);
    await waitFor(() => expect(screen.queryByTestId('stopping-overlay')).toBeNull());
    expect(callsOf('app_close_keep_running')).toHaveLength(1);

    act(() => emitWindowEvent('app-exit-requested', { running: 0, updating: 0, busy: 0 }));
    fireEvent.click(within(await screen.findByTestId('confirm-box')).getByText('Cancel'));
    await waitFor(() => expect(callsOf('app_exit_cancel')).toHaveLength(1));

    answer('app_shutdown', true);
    act(() => emitWindowEvent('app-exit-requested', { running: 0, updating: 0, busy: 0 }));
    fireEvent.click(within(await screen.findByTestId('confirm-box')).getByText('Close'));
    await waitFor(() => expect(callsOf('app_shutdown')).toHaveLength(1));
    const overlay = screen.getByTestId('stopping-overlay');
    expect(within(overlay).getByRole('heading').textContent).toBe('Stopping servers');
    expect(within(overlay).getByText('Each world is saved before its server stops. Hostwarden closes on its own once they are all down.')).toBeTruthy();
  });
});

describe('the exit overlay in a browser tab', () => {
  it.each([
    ['Keep servers running', 'app_close_keep_running', 'Your servers keep running. Hostwarden reconnects to them the next time it starts. You can close this tab.'],
    ['Save and close', 'app_shutdown', 'Its servers were saved and stopped. You can close this tab.'],
  ])('after %s says that Hostwarden has closed once the program has gone', async (choice, command, text) => {
    scriptBackEnd();
    answer(command, true);
    renderApp();
    act(() => emitWindowEvent('app-exit-requested', { running: 1, updating: 0, busy: 0 }));
    fireEvent.click(within(await screen.findByTestId('confirm-box')).getByText(choice));
    await waitFor(() => expect(callsOf(command)).toHaveLength(1));
    const overlay = screen.getByTestId('stopping-overlay');
    act(() => closeEventConnection(true));
    expect(within(overlay).getByRole('heading').textContent).not.toBe('Hostwarden has closed');
    act(() => closeEventConnection(false));
    await waitFor(() => expect(within(overlay).getByRole('heading').textContent).toBe('Hostwarden has closed'));
    expect(within(overlay).getByText(text)).toBeTruthy();
  });
});

describe('the confirm queue', () => {
  it('shows boxes one after the other; dismissing the first calls its onCancel, then shows the second', async () => {
    scriptBackEnd();
    renderApp();
    const cancelled = vi.fn();
    act(() => {
      openConfirm({ title: 'First', pre: 'one', label: 'OK', onConfirm: () => {}, onCancel: cancelled });
      openConfirm({ title: 'Second', pre: 'two', label: 'OK', onConfirm: () => {} });
    });
    const first = await screen.findByTestId('confirm-box');
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.keyDown(first, { key: 'Escape' });
    expect(cancelled).toHaveBeenCalledTimes(1);
    await screen.findByText('Second');
    expect(useConfirmStore.getState().confirmQueue).toHaveLength(0);
  });
});

describe('the error boundary', () => {
  it('replaces a view that failed to render and renders it again on Try again', async () => {
    scriptBackEnd();
    answer('data_folder_path', '/home/op/.local/share/com.hostwarden.app');
    let fail = true;
    const Faulty = () => {
      if (fail) throw new Error('the view broke');
      return <p>recovered</p>;
    };
    const client = testQueryClient();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <WindowErrorBoundary client={client}>
        <Faulty />
      </WindowErrorBoundary>,
    );
    expect((await screen.findByTestId('error-boundary')).textContent).toContain('the view broke');
    await screen.findByText('/home/op/.local/share/com.hostwarden.app');
    fail = false;
    fireEvent.click(screen.getByText('Try again'));
    expect(screen.getByText('recovered')).toBeTruthy();
  });
});

describe('the update flow', () => {
  it('confirms a finished update with the Updated chip, whose What’s new shows the running notes; a later offer replaces it', async () => {
    scriptBackEnd();
    answer('app_update_install_status', { kind: 'updated', version: '0.1.0-beta.21' });
    renderApp();
    const chip = await screen.findByTestId('updated-chip');
    expect(chip.textContent).toContain('Updated to v0.1.0-beta.21');
    await screen.findByText('Hostwarden updated to v0.1.0-beta.21');
    fireEvent.click(within(chip).getByText('Updated to v0.1.0-beta.21'));
    const dialog = await screen.findByTestId('whats-new');
    expect(within(dialog).getByText("What's new in v0.1.0-beta.21")).toBeTruthy();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    const offer = fixture<Record<string, unknown>>('window_events.json').AppUpdateAvailable;
    act(() => emitWindowEvent('app-update-available', offer));
    await screen.findByTestId('update-chip');
    expect(screen.queryByTestId('updated-chip')).toBeNull();
    await screen.findByText('Hostwarden 0.1.0-beta.22 is available');
  });

  it('puts the overlay back over a drain after a reload, and follows the install events', async () => {
    scriptBackEnd();
    answer('app_update_install_status', { kind: 'live', state: { phase: 'draining' } });
    renderApp();
    const overlay = await screen.findByTestId('install-overlay');
    expect(within(overlay).getByText('Saving and stopping your servers')).toBeTruthy();
    expect(within(overlay).queryByRole('button')).toBeNull();
    act(() => emitWindowEvent('app-update-install-state', { phase: 'failed', message: 'The update was cancelled, so nothing was installed and no server was touched.', cancelled: true }));
    expect(within(screen.getByTestId('install-overlay')).getByText('Update cancelled')).toBeTruthy();
    fireEvent.click(within(screen.getByTestId('install-overlay')).getByText('Dismiss'));
    expect(screen.queryByTestId('install-overlay')).toBeNull();
  });

  it('says Hostwarden has closed once the program ended for the new build, not while it can still be reached', async () => {
    scriptBackEnd();
    answer('app_update_install_status', { kind: 'live', state: { phase: 'installing' } });
    renderApp();
    const overlay = await screen.findByTestId('install-overlay');
    expect(within(overlay).getByRole('heading').textContent).toBe('Installing the update');
    act(() => closeEventConnection(true));
    await act(async () => {});
    expect(within(overlay).getByRole('heading').textContent).toBe('Installing the update');
    act(() => closeEventConnection(false));
    await waitFor(() => expect(within(screen.getByTestId('install-overlay')).getByRole('heading').textContent).toBe('Hostwarden has closed'));
  });
});
