import * as Tooltip from '@radix-ui/react-tooltip';
import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { InstanceRow, PalDefenderStatusDto, PalDefenderUpdateDto, State } from '../../lib/types.gen';
import { fixture } from '../../test/fixtures';
import { answer, callsOf, resetBridge } from '../../test/mock-bridge';
import { setListedState } from '../../test/listed-state';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: { kind: string; message: string }[] = [];
vi.mock('../../lib/toast', () => ({
  toast: (kind: string, message: string) => void toasts.push({ kind, message }),
  describeError: () => {},
  failureToast: (error: unknown, fallback = '') => void toasts.push({ kind: 'destructive', message: (error instanceof Error ? error.message : String(error)) || fallback }),
  dismissToast: () => {},
}));

const { useConfirmStore } = await import('../../stores/confirm');
const rules = await import('./rules');
const { ModsTab } = await import('./mods-tab');

const check = (installed_tag: string | null, latest_tag: string | null, update_available: boolean): PalDefenderUpdateDto => ({ installed: true, installed_tag, latest_tag, update_available });
const installed: PalDefenderStatusDto = { status: 'installed', has_config: true, server_loads_plugin: true };

describe('mods rules', () => {
  it.each<[PalDefenderStatusDto, PalDefenderUpdateDto | undefined, string, string]>([
    [{ status: 'not_installed', server_loads_plugin: true }, undefined, 'Not installed', 'muted'],
    [installed, check('v1.8.3', 'v1.8.3', false), 'Installed v1.8.3 ✓', 'success'],
    [installed, check(null, 'v1.8.3', false), 'Installed', 'success'],
    [installed, undefined, 'Installed', 'success'],
    [{ status: 'partial', missing: ['d3d9.dll'], server_loads_plugin: true }, undefined, 'Partial', 'destructive'],
  ])('%j with %j shows the badge %s (%s)', (status, update, text, tone) => expect(rules.statusBadge(status, update)).toEqual({ text, tone }));

  it.each<[PalDefenderStatusDto, boolean, string | null]>([
    [{ status: 'not_installed', server_loads_plugin: true }, false, 'Install the latest release, or from a local zip.'],
    [{ status: 'partial', missing: ['d3d9.dll', 'PalDefender.dll'], server_loads_plugin: true }, false, 'Missing: d3d9.dll, PalDefender.dll'],
    [{ status: 'installed', has_config: false, server_loads_plugin: true }, true, 'Config.json has not been generated yet. Start the server once to create it.'],
    [installed, false, 'Config.json is present.'],
    [installed, true, null],
  ])('%j (check outcome %s) reads %j', (status, outcome, text) => expect(rules.statusBody(status, outcome)).toBe(text));

  it.each<[PalDefenderUpdateDto, string, string | null]>([
    [check('v1.8.2', 'v1.8.3', true), 'Update available: v1.8.3', 'Install v1.8.3'],
    [check('v1.8.3', 'v1.8.3', false), 'Up to date (v1.8.3)', null],
    [check(null, 'v1.8.3', false), "Can't tell if this is the latest release. It was installed outside this app, or before update checks existed.", 'Reinstall latest'],
  ])('%j: %s, button %j', (update, text, install) => expect(rules.updateLine(update)).toEqual({ text, install }));

  it.each([
    [{ tag: 'v1.8.3', installable: true }, 0, 'v1.8.3 · latest'],
    [{ tag: 'v1.9.0', installable: false }, 0, 'v1.9.0 · latest · not reviewed by this Hostwarden'],
    [{ tag: 'v1.8.2', installable: true }, 1, 'v1.8.2'],
  ])('%j at %i reads %s', (release, index, text) => expect(rules.releaseChip(release, index)).toBe(text));

  it.each([
    ['C:/Servers/One/', 'C:/Servers/One/Pal/Binaries/Win64/PalDefender/Config.json'],
    ['D:\\Servers\\Two', 'D:\\Servers\\Two\\Pal\\Binaries\\Win64\\PalDefender\\Config.json'],
    ['/srv/pal//', '/srv/pal/Pal/Binaries/Win64/PalDefender/Config.json'],
  ])('the config file of %s is %s', (dir, path) => expect(rules.configPath(dir, 'Config.json')).toBe(path));
});

describe('the Mods tab', () => {
  const base = fixture<InstanceRow>('instance_row.json');
  const row: InstanceRow = { ...base, spec: { ...base.spec, id: 'a', install_dir: '/srv/pal' } };

  beforeEach(() => {
    resetBridge();
    resetStores();
    toasts.length = 0;
    answer('paldefender_status', installed);
    answer('paldefender_check_update', check(null, 'v1.8.3', false));
    answer('paldefender_versions', [{ tag: 'v1.9.0', installable: false }, { tag: 'v1.8.3', installable: true }]);
    answer('paldefender_uninstall', { removed: [], skipped: [], config_kept: false });
  });

  function renderTab(state: State) {
    const client = testQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={client}>
        <Tooltip.Provider>{children}</Tooltip.Provider>
      </QueryClientProvider>
    );
    render(<ModsTab row={row} state={state} />, { wrapper });
    return client;
  }

  it('locks every install and uninstall button of a running server, while checks stay available', async () => {
    renderTab({ state: 'running' } as State);
    const reinstall = await screen.findByRole('button', { name: 'Reinstall latest' });
    for (const name of ['Reinstall latest', 'Install latest', 'Install from zip…', 'Uninstall']) {
      const button = screen.getByRole('button', { name });
      expect(button).toHaveProperty('disabled', true);
      expect(button.getAttribute('title')).toBe('Stop the server first');
      expect(screen.getByRole('button', { name, description: 'Stop the server first' })).toBe(button);
    }
    expect(reinstall).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', false);
  });

  it('keeps Install latest off when the newest release is not reviewed, and uninstalls with the switch as it was', async () => {
    setListedState(renderTab({ state: 'stopped' } as State), 'a', { state: 'stopped' });
    await screen.findByText('v1.9.0 · latest · not reviewed by this Hostwarden');
    expect(screen.getByRole('button', { name: 'Install latest' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Install from zip…' })).toHaveProperty('disabled', false);
    fireEvent.click(screen.getByRole('switch', { name: 'Keep Config.json / Banlist.json on uninstall' }));
    fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    expect(useConfirmStore.getState().confirmBox?.pre).toBe('Removes the proxy loader and PalDefender.dll from the server. Config.json and Banlist.json are also removed.');
    act(() => useConfirmStore.getState().confirmBox!.onConfirm());
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'success', message: 'PalDefender removed' }));
    expect(callsOf('paldefender_uninstall')[0].args).toEqual({ id: 'a', keepConfig: false });
    await waitFor(() => expect(callsOf('paldefender_status').length).toBeGreaterThan(1));
  });

  it('keeps the zip dialog open on a refusal and closes it after an install', async () => {
    let refuse = true;
    answer('paldefender_install_from_zip', () => {
      if (refuse) throw 'The archive holds no PalDefender.dll.';
      return { installed: ['PalDefender.dll'], replaced: [] };
    });
    renderTab({ state: 'stopped' } as State);
    fireEvent.click(await screen.findByRole('button', { name: 'Install from zip…' }));
    const dialog = await screen.findByTestId('zip-dialog');
    const install = within(dialog).getByRole('button', { name: 'Install' });
    expect(install).toHaveProperty('disabled', true);
    fireEvent.change(within(dialog).getByLabelText('Zip path'), { target: { value: ' /tmp/p.zip ' } });
    fireEvent.click(install);
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'destructive', message: 'The archive holds no PalDefender.dll.' }));
    expect(screen.getByTestId('zip-dialog')).toBeTruthy();
    refuse = false;
    fireEvent.click(install);
    await waitFor(() => expect(screen.queryByTestId('zip-dialog')).toBeNull());
    expect(toasts).toContainEqual({ kind: 'success', message: 'PalDefender installed' });
    expect(callsOf('paldefender_install_from_zip').map((c) => c.args)).toEqual([
      { id: 'a', zipPath: ' /tmp/p.zip ' },
      { id: 'a', zipPath: ' /tmp/p.zip ' },
    ]);
  });

  it('shows only the gate for a server that cannot load the plug-in, and asks GitHub nothing', async () => {
    answer('paldefender_status', { status: 'partial', missing: ['PalDefender.dll'], server_loads_plugin: false });
    renderTab({ state: 'stopped' } as State);
    const gate = await screen.findByTestId('mods-gate');
    expect(gate.textContent).toBe('Windows servers onlyPalDefender ships no other build.');
    expect(screen.queryByRole('button')).toBeNull();
    expect(callsOf('paldefender_versions')).toHaveLength(0);
    expect(callsOf('paldefender_check_update')).toHaveLength(0);
  });

  it('refuses the uninstall when the server started while the box was open', async () => {
    const client = renderTab({ state: 'stopped' } as State);
    fireEvent.click(await screen.findByRole('button', { name: 'Uninstall' }));
    setListedState(client, 'a', { state: 'running' } as State);
    act(() => useConfirmStore.getState().confirmBox!.onConfirm());
    expect(toasts).toContainEqual({ kind: 'destructive', message: 'Stop the server first' });
    expect(callsOf('paldefender_uninstall')).toHaveLength(0);
  });
});
