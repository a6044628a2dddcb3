import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { CatalogEntryRow, SettingsView } from '../../lib/types.gen';
import { answer, callsOf, RemedyFailure, resetBridge } from '../../test/mock-bridge';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: [string, string][] = [];
vi.mock('../../lib/toast', () => ({
  toast: (kind: string, message: string) => void toasts.push([kind, message]),
  describeError: (error: unknown) => void toasts.push(['destructive', String(error)]),
  failureToast: (error: unknown, fallback = '') => void toasts.push(['destructive', (error instanceof Error ? error.message : String(error)) || fallback]),
  dismissToast: () => {},
}));

const rules = await import('./rules');
const { SettingsTab, savedOnRestartText, blockedText, notRestartedText, unverifiedNote } = await import('./settings-tab');

const entry = (key: string, value_type: CatalogEntryRow['value_type'], extra: Partial<CatalogEntryRow> = {}): CatalogEntryRow => ({
  key, value_type, default: '1', category: 'Other', help: '', range: null, choices: null, verified: true, since_buildid: null, ...extra,
});

describe('settings rules', () => {
  const int = entry('BaseCampMaxNum', 'int', { range: { min: null, max: 10 } as never });
  const float = entry('ExpRate', 'float', { range: { min: 0.1, max: 5000 } as never });
  it.each<[CatalogEntryRow, string, string | null]>([
    [entry('Difficulty', 'string', { choices: ['None', 'Normal'] }), 'Hard', 'Difficulty must be one of: None, Normal'],
    [entry('Difficulty', 'string', { choices: ['None', 'Normal'] }), 'Normal', null],
    [entry('bIsPvP', 'bool'), 'true', 'bIsPvP must be True or False'],
    [entry('bIsPvP', 'bool'), 'False', null],
    [int, '11', 'BaseCampMaxNum must be between -∞ and 10'],
    [int, ' 10 ', null],
    [int, '1e3', 'BaseCampMaxNum must be a whole number'],
    [int, '', 'BaseCampMaxNum must be a whole number'],
    [float, '1e3', null],
    [float, '0x10', null],
    [float, ' ', 'ExpRate must be a number'],
    [float, 'abc', 'ExpRate must be a number'],
    [float, '6000', 'ExpRate must be between 0.1 and 5000'],
    [float, '0.05', 'ExpRate must be between 0.1 and 5000'],
    [entry('ServerName', 'string'), '', null],
    [entry('X', 'tuple'), '(a', null],
  ])('%j with %j advises %j', (e, text, message) => expect(rules.validate(e, text)).toBe(message));

  it('counts a change by its text, so 1.0 against 1.000000 is modified', () => {
    const catalog = [entry('ExpRate', 'float', { default: '1.000000' }), entry('PalCaptureRate', 'float', { default: '1.000000' })];
    const view: SettingsView = { entries: [{ key: 'ExpRate', value: '1.000000', known: true }, { key: 'Odd', value: 'x', known: false }], server_running: false };
    const loaded = rules.loadedValues(catalog, view);
    expect(loaded).toEqual({ ExpRate: '1.000000', PalCaptureRate: '1.000000', Odd: 'x' });
    expect(rules.changeList(loaded, { ...loaded, ExpRate: '1.0' })).toEqual([{ key: 'ExpRate', value: '1.0' }]);
  });

  it('maps a refusal to the field of the changed key the answer names beside it, whatever its sentence says', () => {
    const result = {
      violations: ['ExpRate must be a number', 'PalCaptureRate: mentions ExpRate too', 'RateX is odd', 'Launch flags were kept', 'ExpRate twice'],
      violation_keys: ['ExpRate', 'PalCaptureRate', 'RateX', '', 'ExpRate'],
    };
    expect(rules.mapViolations(result, ['ExpRate', 'PalCaptureRate', 'Rate'])).toEqual({
      fields: { ExpRate: 'ExpRate must be a number', PalCaptureRate: 'PalCaptureRate: mentions ExpRate too' },
      general: ['ExpRate twice', 'Launch flags were kept', 'RateX is odd'],
    });
  });

  it('groups by key first, then category, else GENERAL, in the fixed order', () => {
    const catalog = [entry('DropItemMaxNum', 'int', { category: 'Rates' }), entry('ExpRate', 'float', { category: 'Rates' }), entry('Mystery', 'int', { category: 'Other' }), entry('bIsPvP', 'bool', { category: 'Nope' }), entry('Guild', 'int', { category: 'GuildBase', help: 'Guild rate' })];
    expect(rules.grouped(catalog, '').map(([g, es]) => [g, es.map((e) => e.key)])).toEqual([
      ['GENERAL', ['Mystery']],
      ['RATES', ['ExpRate']],
      ['WORLD & TIME', ['DropItemMaxNum']],
      ['COMBAT & PVP', ['bIsPvP']],
      ['GUILDS & BASES', ['Guild']],
    ]);
    expect(rules.grouped(catalog, 'rate').map(([g]) => g)).toEqual(['RATES', 'GUILDS & BASES']);
  });
});

describe('settings tab', () => {
  const catalog = [entry('ExpRate', 'float', { default: '1.000000', category: 'Rates' }), entry('AdminPassword', 'string', { default: '""' }), entry('ServerName', 'string', { default: '"Default"' })];
  const view: SettingsView = { entries: [{ key: 'ExpRate', value: '1.000000', known: true }, { key: 'AdminPassword', value: '<redacted>', known: true }], server_running: false };
  let dirty: boolean[];

  function renderTab(state = 'stopped') {
    const client = testQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    return render(<SettingsTab id="a" state={{ state } as never} onDirty={(flag) => dirty.push(flag)} />, { wrapper });
  }

  beforeEach(() => {
    resetBridge();
    resetStores();
    toasts.length = 0;
    dirty = [];
    answer('settings_catalog', catalog);
    answer('settings_get', view);
    answer('worldoption_status', null);
    answer('instances_list', []);
    answer('instance_restart', false);
  });

  const editExp = async (value: string) => {
    const box = await screen.findByRole('spinbutton', { name: 'ExpRate' });
    fireEvent.change(box, { target: { value } });
  };

  it('keeps the search as typed while matching in any case, and says once what “unverified” means', async () => {
    answer('settings_catalog', [...catalog, entry('DeathPenalty', 'string', { category: 'Rates', verified: false })]);
    renderTab();
    const search = await screen.findByRole('textbox', { name: 'Search settings' });
    expect(screen.getByTestId('unverified-note').textContent).toBe(unverifiedNote);
    fireEvent.change(search, { target: { value: 'EXP' } });
    expect((search as HTMLInputElement).value).toBe('EXP');
    expect(await screen.findByRole('spinbutton', { name: 'ExpRate' })).toBeTruthy();
    expect(screen.queryByTestId('setting-DeathPenalty')).toBeNull();
    expect(screen.queryByTestId('unverified-note')).toBeNull();
  });

  it('sends only the modified key, leaves the redacted password alone and says a stopped server was not restarted', async () => {
    answer('settings_save', { violations: [], violation_keys: [], applied: true, applies_on_restart: false });
    renderTab();
    await editExp('2');
    expect(dirty.at(-1)).toBe(true);
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Review & apply' }));
    const dialog = await screen.findByTestId('review-dialog');
    expect(within(dialog).getByText('Review 1 change')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Apply & restart now' }));
    await waitFor(() => expect(toasts).toContainEqual(['info', notRestartedText]));
    expect(callsOf('settings_save')[0].args).toEqual({ id: 'a', changes: [{ key: 'ExpRate', value: '2' }] });
    expect(toasts[0]).toEqual(['success', 'Settings saved']);
  });

  it('shows the restart banner for a save that applies on restart, with a warning for informational violations', async () => {
    answer('settings_save', { violations: ['Unknown key Foo was written'], violation_keys: ['Foo'], applied: true, applies_on_restart: true });
    renderTab('running');
    answer('players_list', []);
    await editExp('3');
    fireEvent.click(screen.getByRole('button', { name: 'Review & apply' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Apply on next restart' }));
    await waitFor(() => expect(toasts).toEqual([['success', savedOnRestartText], ['warning', 'Unknown key Foo was written']]));
    expect(screen.getByText(savedOnRestartText, { selector: '.alert' })).toBeTruthy();
    expect(callsOf('instance_restart')).toHaveLength(0);
  });

  it('puts a refusal naming one changed key under that field and keeps the edits', async () => {
    answer('settings_save', { violations: ['ExpRate must be between 0.1 and 5000'], violation_keys: ['ExpRate'], applied: false, applies_on_restart: false });
    renderTab();
    await editExp('9000');
    fireEvent.click(screen.getByRole('button', { name: 'Review & apply' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Apply on next restart' }));
    await waitFor(() => expect(toasts).toEqual([['destructive', blockedText]]));
    expect(within(screen.getByTestId('setting-ExpRate')).getByText('ExpRate must be between 0.1 and 5000')).toBeTruthy();
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
  });

  it('marks the field a refused value came from with the sentence, until that value changes', async () => {
    const refusal = 'settings_save failed: invalid spec: PalWorldSettings.ini: keep the value of "ServerName" between one pair of double quotes, with no \'"\' inside or after them: OptionSettings cannot carry a double quote within a text.';
    answer('settings_save', () => {
      throw new RemedyFailure(refusal, undefined, 'setting_refused', 'ServerName');
    });
    renderTab();
    const name = await screen.findByRole('textbox', { name: 'ServerName' });
    fireEvent.change(name, { target: { value: '"Default"x' } });
    await editExp('2');
    fireEvent.click(screen.getByRole('button', { name: 'Review & apply' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Apply on next restart' }));
    await waitFor(() => expect(toasts).toEqual([['destructive', blockedText]]));
    const sentence = within(screen.getByTestId('setting-ServerName')).getByText(refusal);
    expect(name.getAttribute('aria-invalid')).toBe('true');
    expect(name.getAttribute('aria-describedby')).toBe(sentence.id);
    expect(screen.getByRole('spinbutton', { name: 'ExpRate' }).getAttribute('aria-invalid')).toBeNull();
    // Another field's edit leaves it; changing the refused value takes it away.
    await editExp('3');
    expect(screen.getByText(refusal)).toBeTruthy();
    fireEvent.change(name, { target: { value: '"Defaultx"' } });
    expect(screen.queryByText(refusal)).toBeNull();
    expect(name.getAttribute('aria-invalid')).toBeNull();
  });

  it('puts a refusal of a key it did not send, or of no key, in the error toast', async () => {
    for (const failure of [new RemedyFailure('settings_save failed: about Other', undefined, 'setting_refused', 'Other'), 'settings_save failed: the disk is full']) {
      toasts.length = 0;
      answer('settings_save', () => {
        throw failure;
      });
      const { unmount } = renderTab();
      await editExp('2');
      fireEvent.click(screen.getByRole('button', { name: 'Review & apply' }));
      fireEvent.click(await screen.findByRole('button', { name: 'Apply on next restart' }));
      await waitFor(() => expect(toasts).toEqual([['destructive', String(failure)]]));
      expect(document.querySelector('.server-setting-error')).toBeNull();
      unmount();
    }
  });

  it('keeps Apply & restart disabled while the player count of a running server cannot be read', async () => {
    answer('players_list', () => {
      throw 'REST down';
    });
    renderTab('running');
    await editExp('2');
    fireEvent.click(screen.getByRole('button', { name: 'Review & apply' }));
    const retry = await screen.findByRole('button', { name: 'Retry player check' });
    expect((screen.getByRole('button', { name: 'Apply & restart now' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Apply on next restart' }) as HTMLButtonElement).disabled).toBe(false);
    answer('players_list', []);
    fireEvent.click(retry);
    await waitFor(() => expect((screen.getByRole('button', { name: 'Apply & restart now' }) as HTMLButtonElement).disabled).toBe(false));
  });

  it('offers the WorldOption.sav repair only while stopped', async () => {
    answer('worldoption_status', '/x/WorldOption.sav');
    answer('worldoption_repair', '/x/WorldOption.sav.bak');
    renderTab();
    const banner = await screen.findByTestId('worldoption-banner');
    fireEvent.click(within(banner).getByRole('button', { name: 'Repair' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Repair' }));
    await waitFor(() => expect(toasts).toContainEqual(['success', 'WorldOption.sav repaired']));
    await act(async () => {});
  });
});
