import { QueryClientProvider } from '@tanstack/react-query';
import * as Tooltip from '@radix-ui/react-tooltip';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, callsOf, resetBridge } from '../../test/mock-bridge';
import { setListedState } from '../../test/listed-state';
import { testQueryClient } from '../../test/query-client';
import { fixture } from '../../test/fixtures';
import { queryKeys } from '../../lib/query-keys';
import { resetStores } from '../../test/stores';
import type { InstanceRow, MigrationPlanDto, MigrationReportDto } from '../../lib/types.gen';

// jsdom has no ResizeObserver; the switches measure themselves with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
vi.mock('../../lib/toast', () => ({ toast: () => {}, describeError: () => {}, dismissToast: () => {} }));

const { MigrationWizard } = await import('./migration-wizard');
const { coopSavesQuery } = await import('./api');
const { saveSize } = await import('./texts');

const base = fixture<InstanceRow>('instance_row.json');
const row: InstanceRow = { ...base, spec: { ...base.spec, name: 'Alpha' }, state: { state: 'stopped' } };
const plan: MigrationPlanDto = {
  source_dir: '/saves/0123',
  target_dir: '/srv/alpha/Pal/Saved/SaveGames/0/0123',
  world_guid: '0123',
  host_guid_issue: true,
  target_exists: true,
  file_count: 3,
  required_bytes: 1.5 * 1024 * 1024,
  actions: ['Archive the existing world', 'Copy the save in'],
};
const report: MigrationReportDto = { files_copied: 1, world_guid: '0123', host_guid_issue: false, guidance: null, worldoption_removed: false, pre_backup: null, game_user_settings_created: false };

function renderWizard(client = testQueryClient(), onClose = () => {}) {
  const view = render(
    <QueryClientProvider client={client}>
      <Tooltip.Provider>
        <MigrationWizard row={row} onClose={onClose} />
      </Tooltip.Provider>
    </QueryClientProvider>,
  );
  return { client, ...view };
}

beforeEach(() => {
  resetBridge();
  resetStores();
});

describe('the migration wizard', () => {
  it('cancels the search of its own run when it closes mid-search, and only that one', async () => {
    answer('coop_saves_discover', () => new Promise(() => {}));
    answer('coop_saves_cancel', null);
    const first = renderWizard();
    expect(await screen.findByText('Looking for co-op saves…')).toBeTruthy();
    await waitFor(() => expect(callsOf('coop_saves_discover')).toHaveLength(1));
    first.unmount();
    await waitFor(() => expect(callsOf('coop_saves_cancel')).toHaveLength(1));
    const firstId = callsOf('coop_saves_discover')[0].args.requestId;
    expect(callsOf('coop_saves_cancel')[0].args).toEqual({ requestId: firstId });
    renderWizard(first.client);
    await waitFor(() => expect(callsOf('coop_saves_discover')).toHaveLength(2));
    expect(callsOf('coop_saves_discover')[1].args.requestId).not.toBe(firstId);
    expect(callsOf('coop_saves_cancel')).toHaveLength(1);
  });

  it('fails a search cancelled before its answer with the cancel text, whatever the back end answers afterwards', async () => {
    let answerLate: (value: unknown) => void = () => {};
    answer('coop_saves_discover', () => new Promise((resolve) => (answerLate = resolve)));
    answer('coop_saves_cancel', null);
    const late = { saves: [{ path: '/saves/0123', world_guid: '0123', world_name: null, modified_ms: 1, size_bytes: 512 }], stop_reason: 'cancelled', candidates_scanned: 1, bytes_scanned: 512 };

    const controller = new AbortController();
    const run = coopSavesQuery.queryFn({ signal: controller.signal });
    await waitFor(() => expect(callsOf('coop_saves_discover')).toHaveLength(1));
    controller.abort();
    answerLate(late);
    await expect(run).rejects.toThrow('Co-op save discovery was cancelled');
    expect(callsOf('coop_saves_cancel')[0].args).toEqual({ requestId: callsOf('coop_saves_discover')[0].args.requestId });

    // Through the wizard: closing it mid-search is no failure, and the late answer is no result.
    const failures: string[] = [];
    const wizard = renderWizard(testQueryClient({ onQueryError: (message) => failures.push(message) }));
    await waitFor(() => expect(callsOf('coop_saves_discover')).toHaveLength(2));
    wizard.unmount();
    await waitFor(() => expect(callsOf('coop_saves_cancel')).toHaveLength(2));
    answerLate(late);
    await act(async () => {});
    expect(failures).toEqual([]);
    const state = wizard.client.getQueryState(queryKeys.coopSaves);
    expect(state?.data).toBeUndefined();
    expect(state?.error ?? null).toBeNull();
  });

  it('fails a search the back end answers as cancelled with the cancel text, and keeps a search cut short by a budget', async () => {
    const found = { saves: [{ path: '/saves/0123', world_guid: '0123', world_name: null, modified_ms: 1, size_bytes: 512 }], candidates_scanned: 1, bytes_scanned: 512 };
    answer('coop_saves_discover', { ...found, stop_reason: 'cancelled' });
    await expect(coopSavesQuery.queryFn({ signal: new AbortController().signal })).rejects.toThrow('Co-op save discovery was cancelled');
    answer('coop_saves_discover', { ...found, stop_reason: 'byte_budget' });
    expect(await coopSavesQuery.queryFn({ signal: new AbortController().signal })).toEqual({ ...found, stop_reason: 'byte_budget' });
  });

  it('lists the saves, asks for the host-GUID acknowledgement against each plan, and shows a short report', async () => {
    answer('coop_saves_discover', { saves: [{ path: '/saves/0123', world_guid: '0123', world_name: null, modified_ms: 1, size_bytes: 512 }], stop_reason: 'time_budget', candidates_scanned: 7, bytes_scanned: 1 });
    answer('migration_preflight', plan);
    answer('migration_execute', report);
    renderWizard();
    fireEvent.click(await screen.findByRole('button', { name: /^0123/ }));
    expect(screen.getByText(/after checking 7 save folders/)).toBeTruthy();
    expect(screen.getByRole('button', { name: /^0123/ }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await screen.findByTestId('migration-step-2');
    expect(callsOf('migration_preflight')[0].args).toEqual({ id: row.spec.id, sourceDir: '/saves/0123' });
    expect(screen.getByText(/3 files · 1.5 MB/).textContent).toContain('An existing world at the target will be backed up first.');
    // The plan does not promise to quote the report, whose guidance is the back end's own text.
    const panel = screen.getByTestId('host-guid-panel');
    expect(panel.textContent).not.toContain('the completion report will say');
    expect(panel.textContent).toContain('After migration, before anyone logs in:');
    const migrate = () => screen.getByRole('button', { name: 'Migrate' }) as HTMLButtonElement;
    expect(migrate().disabled).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'I understand' }));
    expect(migrate().disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Continue' }));
    await screen.findByTestId('migration-step-2');
    expect(migrate().disabled).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'I understand' }));
    fireEvent.click(migrate());
    const shown = await screen.findByTestId('migration-report');
    expect(shown.querySelectorAll('p')).toHaveLength(1);
    expect(shown.textContent).toContain('1 file copied into world 0123.');
  });

  it('stands aside while the server is not stopped, and comes back at its step', async () => {
    answer('coop_saves_discover', { saves: [], stop_reason: null, candidates_scanned: 0, bytes_scanned: 0 });
    const { client } = renderWizard();
    expect(await screen.findByText('No co-op saves found in the default location.')).toBeTruthy();
    act(() => setListedState(client, row.spec.id, { state: 'starting' }));
    expect(await screen.findByText('Server must be stopped first')).toBeTruthy();
    expect(screen.getByText('Stop “Alpha” before migrating a co-op save into it.')).toBeTruthy();
    expect(screen.queryByTestId('migration-step-1')).toBeNull();
    act(() => setListedState(client, row.spec.id, { state: 'stopped' }));
    expect(await screen.findByTestId('migration-step-1')).toBeTruthy();
  });

  it.each([
    [null, '—'],
    [300, '0 KB'],
    [512, '1 KB'],
    [1.5 * 1024 * 1024, '1.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('a save of %s bytes reads %s', (bytes, text) => expect(saveSize(bytes)).toBe(text));
});
