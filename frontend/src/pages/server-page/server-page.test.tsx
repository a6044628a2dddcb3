import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { InstanceRow } from '../../lib/types.gen';
import { fixture } from '../../test/fixtures';
import { answer, resetBridge } from '../../test/mock-bridge';
import { setListedState } from '../../test/listed-state';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
vi.mock('../../lib/toast', () => ({ toast: () => {}, describeError: () => {}, dismissToast: () => {} }));

const { useConfirmStore } = await import('../../stores/confirm');
const { ServerPage } = await import('./server-page');

const row = fixture<InstanceRow>('instance_row.json');
const id = row.spec.id;

function renderPage(pageId = id) {
  const client = testQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return { ...render(<ServerPage id={pageId} />, { wrapper }), client };
}

const choose = (tab: HTMLElement) => {
  fireEvent.mouseDown(tab);
  fireEvent.click(tab);
};

beforeEach(() => {
  resetBridge();
  resetStores();
  answer('instances_list', [{ ...row, state: { state: 'stopped' } }]);
  answer('settings_catalog', [{ key: 'ServerName', value_type: 'string', default: 'x', category: 'Other', help: '', range: null, choices: null, verified: true, since_buildid: null }]);
  answer('settings_get', { entries: [], server_running: false });
  answer('worldoption_status', null);
  answer('save_file_size', null);
  answer('system_memory_mb', 16384);
  answer('backups_list', []);
  answer('paldefender_status', { status: 'not_installed', server_loads_plugin: true });
  answer('metrics_query_range', []);
  answer('bans_list', []);
});

describe('server page', () => {
  it('says so for an id the list does not hold', async () => {
    renderPage('missing');
    expect(await screen.findByText('Instance not found.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Back to dashboard' })).toBeTruthy();
  });

  it('asks before leaving a Settings tab with unsaved edits, and cancelling keeps it open', async () => {
    renderPage();
    choose(await screen.findByRole('tab', { name: 'Settings' }));
    fireEvent.change(await screen.findByRole('textbox', { name: 'ServerName' }), { target: { value: 'edited' } });
    choose(screen.getByRole('tab', { name: /^Players/ }));
    expect(useConfirmStore.getState().confirmBox?.title).toBe('Discard unsaved settings changes?');
    act(() => useConfirmStore.getState().dismissConfirm());
    expect(screen.getByRole('tab', { name: 'Settings', selected: true })).toBeTruthy();
    expect(screen.getByTestId('settings-tab')).toBeTruthy();
    choose(screen.getByRole('tab', { name: /^Players/ }));
    act(() => {
      useConfirmStore.getState().confirmBox!.onConfirm();
      useConfirmStore.getState().closeConfirm();
    });
    await waitFor(() => expect(screen.getByTestId('players-tab')).toBeTruthy());
    // Leaving the Settings tab reported it clean, so the next change of tab asks nothing.
    choose(screen.getByRole('tab', { name: 'Console' }));
    expect(useConfirmStore.getState().confirmBox?.title ?? null).toBeNull();
    expect(await screen.findByTestId('console-tab')).toBeTruthy();
  });

  it.each([
    { from: 'the list answer', listed: { state: 'broken', reason: 'the server did not answer the REST API within 180s' }, live: null, headline: null },
    {
      from: 'a live state event',
      listed: { state: 'starting' },
      live: { state: 'broken', reason: 'SteamCMD exited with status 8' },
      headline: "Couldn't reach Steam — check your internet and press Install to retry",
    },
  ] as const)('shows why the server is Broken, read from $from, whatever tab is open', async ({ listed, live, headline }) => {
    answer('instances_list', [{ ...row, state: listed }]);
    const reason = live ? live.reason : (listed as { reason: string }).reason;
    const { client } = renderPage();
    if (live) {
      expect(await screen.findByTestId('state-pill')).toBeTruthy();
      act(() => setListedState(client, id, live));
    }
    const shown = await screen.findByTestId('broken-reason');
    expect(within(shown).getByText(reason)).toBeTruthy();
    if (headline) expect(within(shown).getByText(headline)).toBeTruthy();
    else expect(within(shown).queryByText(/Couldn't reach Steam/)).toBeNull();
    expect(screen.getByTestId('state-pill').textContent).toBe('Broken');
    choose(screen.getByRole('tab', { name: 'Console' }));
    expect(await screen.findByTestId('console-tab')).toBeTruthy();
    expect(within(screen.getByTestId('broken-reason')).getByText(reason)).toBeTruthy();
  });

  it('shows no reason outside Broken', async () => {
    renderPage();
    expect(await screen.findByTestId('state-pill')).toBeTruthy();
    expect(screen.queryByTestId('broken-reason')).toBeNull();
  });

  it('shows Install for a broken instance without a build, and Start with one', async () => {
    answer('instances_list', [{ ...row, state: { state: 'broken', reason: 'the install was cancelled before it finished' }, installed_buildid: null }]);
    const first = renderPage();
    expect(await screen.findByRole('button', { name: 'Install' })).toBeTruthy();
    first.unmount();
    answer('instances_list', [{ ...row, state: { state: 'broken', reason: 'the install was cancelled before it finished' }, installed_buildid: '42' }]);
    renderPage();
    const start = (await screen.findByRole('button', { name: 'Start' })) as HTMLButtonElement;
    expect(start.disabled).toBe(false);
  });
});
