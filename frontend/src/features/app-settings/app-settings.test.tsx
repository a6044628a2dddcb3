import { QueryClientProvider } from '@tanstack/react-query';
import * as Tooltip from '@radix-ui/react-tooltip';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, callsOf, RemedyFailure, resetBridge, setDesktopShell } from '../../test/mock-bridge';
import { testQueryClient } from '../../test/query-client';
import { fixture } from '../../test/fixtures';
import { resetStores } from '../../test/stores';
import type { AppSettingsDto } from '../../lib/types.gen';

// jsdom has no ResizeObserver; the switches measure themselves with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: [string, string][] = [];
vi.mock('../../lib/toast', () => ({ toast: (kind: string, message: string) => void toasts.push([kind, message]), describeError: () => {}, dismissToast: () => {} }));

const { AppSettingsView } = await import('./app-settings-view');
const { ThemeProvider } = await import('../../components/theme');
const { formValues, settingsSchema, settingsToSave, webhookText } = await import('./settings-form');
const { checkLine, checkOutcome, outcomeToast } = await import('./update-check');
const { useUpdateStore } = await import('../../stores/update-store');

const loaded: AppSettingsDto = { ...fixture<Record<string, AppSettingsDto>>('app_records.json').AppSettingsDto, beta_channel: false, discord_webhook_url: null };

function errorsOf(changes: Partial<ReturnType<typeof formValues>>): Record<string, string> {
  const result = settingsSchema.safeParse({ ...formValues(loaded), ...changes });
  return result.success ? {} : Object.fromEntries(result.error.issues.map((issue) => [issue.path.join('.'), issue.message]));
}

beforeEach(() => {
  resetBridge();
  resetStores();
  toasts.length = 0;
});

describe('the settings form', () => {
  it.each<[string, Record<string, string>, Record<string, string>]>([
    ['as loaded', {}, {}],
    ['keep last 0', { keep_last: '0' }, { keep_last: 'Must keep at least 1 backup' }],
    ['keep last 1.5', { keep_last: '1.5' }, { keep_last: 'Must be a whole number' }],
    ['keep last empty', { keep_last: ' ' }, { keep_last: 'Must be a whole number' }],
    ['retention 366', { metrics_retention_days: '366' }, { metrics_retention_days: 'Must be at most 365 days' }],
    ['retention 365', { metrics_retention_days: '365' }, {}],
    ['retention 0', { metrics_retention_days: '0' }, { metrics_retention_days: 'Must be at least 1 day' }],
    ['interval 0', { update_check_minutes: '0' }, {}],
    ['interval -1', { update_check_minutes: '-1' }, { update_check_minutes: 'Must be a whole number' }],
    ['interval 1e3', { update_check_minutes: '1e3' }, { update_check_minutes: 'Must be a whole number' }],
    ['an http webhook', { discord_webhook_url: 'http://discord.com/api/webhooks/1/x' }, { discord_webhook_url: webhookText }],
    ['a webhook elsewhere', { discord_webhook_url: 'https://example.com/api/webhooks/1/x' }, { discord_webhook_url: webhookText }],
    ['a canary webhook, upper case', { discord_webhook_url: ' https://CANARY.discord.com/api/webhooks/1/x ' }, {}],
  ])('%s', (_what, changes, errors) => expect(errorsOf(changes)).toEqual(errors));

  it('fills the defaults of absent fields and sends every field, blanks as null', () => {
    const bare: AppSettingsDto = { notifications_enabled: true, keep_last: 7, metrics_retention_days: 30 };
    const values = formValues(bare);
    expect(values).toMatchObject({ update_check_minutes: '30', console_window_mode: 'hidden', auto_update_check: true, auto_firewall: true, discord_webhook_url: '', backup_root: '' });
    expect(settingsToSave({ ...values, backup_root: '  ', discord_webhook_url: ' ' })).toEqual({
      discord_webhook_url: null,
      notifications_enabled: true,
      backup_root: null,
      keep_last: 7,
      metrics_retention_days: 30,
      update_check_minutes: 30,
      auto_firewall: true,
      beta_channel: false,
      auto_update_check: true,
      crash_reports: false,
      analytics: false,
      launch_at_startup: false,
      auto_start_servers: false,
      console_window_mode: 'hidden',
    });
  });
});

describe('the update check', () => {
  it.each([
    [{ ok: true as const, answer: { current: '1', available: '2.0.0', notes: null } }, 'available', 'Update available: v2.0.0'],
    [{ ok: true as const, answer: { current: '1', available: null, notes: null } }, 'current', "You're up to date"],
    [
      { ok: false as const, message: 'app_update_check failed: Could not fetch a valid release JSON from the remote', kind: 'release_not_published' as const },
      'unpublished',
      'No build is published on your channel yet',
    ],
    [{ ok: false as const, message: 'app_update_check failed: Could not fetch a valid release JSON from the remote' }, 'failed', 'The update service could not be reached'],
    [{ ok: false as const, message: 'app_update_check failed: timed out' }, 'failed', 'The update service could not be reached'],
  ])('maps %j', (result, kind, text) => {
    const outcome = checkOutcome(result);
    expect(outcome.kind).toBe(kind);
    expect(outcomeToast(outcome).text).toBe(text);
  });

  const at = new Date(2026, 0, 1, 9, 5);
  const none = { installing: false, checking: false, channelUnsaved: false, last: null, available: null, checkedAt: null };
  it.each([
    ['an install', { ...none, installing: true, checking: true, channelUnsaved: true }, 'Installing…', false],
    ['a check', { ...none, checking: true, channelUnsaved: true }, 'Checking…', false],
    ['an unsaved channel', { ...none, channelUnsaved: true, last: { kind: 'failed' as const, message: 'x' } }, 'Save the channel change first — checking and installing use the saved channel.', true],
    ['a failure', { ...none, last: { kind: 'failed' as const, message: '' }, available: null }, 'The update service could not be reached. Nothing was installed; try again later.', true],
    ['a failure with an offer held', { ...none, last: { kind: 'failed' as const, message: 'down' }, available: '2.0.0' }, 'down', false],
    ['an offer', { ...none, available: '2.0.0', checkedAt: at, last: { kind: 'current' as const } }, 'Update available: v2.0.0. (checked 09:05)', false],
    ['up to date', { ...none, last: { kind: 'unpublished' as const }, checkedAt: at }, "You're up to date — no newer build is published on your channel. (checked 09:05)", false],
  ])('the line with %s', (_what, input, text, error) => expect(checkLine(input)).toEqual({ text, error }));

  it('has no line before anything happened', () => expect(checkLine(none)).toBeNull());
});

function renderView() {
  const client = testQueryClient();
  answer('appsettings_get', loaded);
  answer('data_folder_path', '/home/op/.local/share/com.hostwarden.app');
  answer('logs_dir', '/home/op/.local/share/com.hostwarden.app/logs');
  answer('instances_list', []);
  render(
    <QueryClientProvider client={client}>
      <ThemeProvider>
        <Tooltip.Provider>
          <AppSettingsView />
        </Tooltip.Provider>
      </ThemeProvider>
    </QueryClientProvider>,
  );
  return client;
}

describe('the settings view', () => {
  it('counts changed fields, discards, and saves what the back end stored', async () => {
    renderView();
    await screen.findByTestId('app-settings-form');
    const keep = screen.getByLabelText('Keep last');
    const retention = screen.getByLabelText('Metrics retention (days)');
    fireEvent.change(keep, { target: { value: '9' } });
    fireEvent.change(retention, { target: { value: '99' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Send crash reports' }));
    await waitFor(() => expect(screen.getByTestId('save-bar').textContent).toContain('3 unsaved changes'));
    fireEvent.change(keep, { target: { value: String(loaded.keep_last) } });
    await waitFor(() => expect(screen.getByTestId('save-bar').textContent).toContain('2 unsaved changes'));
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(screen.queryByTestId('save-bar')).toBeNull());
    expect((retention as HTMLInputElement).value).toBe(String(loaded.metrics_retention_days));

    answer('appsettings_save', ({ settings }: Record<string, unknown>) => ({ ...(settings as AppSettingsDto), keep_last: 12 }));
    fireEvent.change(keep, { target: { value: '0' } });
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Must keep at least 1 backup')).toBeTruthy();
    expect(callsOf('appsettings_save')).toHaveLength(0);
    fireEvent.change(keep, { target: { value: '11' } });
    await waitFor(() => expect(screen.queryByText('Must keep at least 1 backup')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(toasts).toContainEqual(['success', 'Settings saved']));
    expect((callsOf('appsettings_save')[0].args.settings as AppSettingsDto).keep_last).toBe(11);
    await waitFor(() => expect((keep as HTMLInputElement).value).toBe('12'));
    expect(screen.queryByTestId('save-bar')).toBeNull();
  });

  it('holds the check and the install back while the channel change is unsaved; Send test uses the saved channel', async () => {
    answer('notify_test', () => {
      throw 'notify_test failed: no webhook is configured';
    });
    renderView();
    await screen.findByTestId('app-settings-form');
    act(() => useUpdateStore.getState().setAvailable({ version: '2.0.0', notes: null }));
    fireEvent.click(screen.getByRole('switch', { name: 'Get beta updates' }));
    await waitFor(() => expect(screen.getByTestId('update-check-line').textContent).toBe('Save the channel change first — checking and installing use the saved channel.'));
    expect((screen.getByRole('button', { name: 'Check for app updates now' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Install v2.0.0 now' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Discord webhook URL'), { target: { value: 'https://discord.com/api/webhooks/1/new' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send test' }));
    await waitFor(() => expect(toasts).toEqual([['destructive', 'notify_test failed: no webhook is configured']]));
    expect(callsOf('notify_test')[0].args).toEqual({});
  });

  it.each<[string, unknown, string, string]>([
    [
      'marked as nothing published',
      new RemedyFailure('app_update_check failed: Could not fetch a valid release JSON from the remote', undefined, 'release_not_published'),
      'No build is published on your channel yet',
      "You're up to date — no newer build is published on your channel.",
    ],
    ['with the same words but no kind', 'app_update_check failed: Could not fetch a valid release JSON from the remote', 'The update service could not be reached', 'app_update_check failed: Could not fetch a valid release JSON from the remote'],
  ])('Check now answers a failure %s by its kind, not its words', async (_what, failure, shown, line) => {
    answer('app_update_check', () => {
      throw failure;
    });
    renderView();
    await screen.findByTestId('app-settings-form');
    fireEvent.click(screen.getByRole('button', { name: 'Check for app updates now' }));
    await waitFor(() => expect(toasts.map(([, text]) => text)).toEqual([shown]));
    await waitFor(() => expect(screen.getByTestId('update-check-line').textContent).toContain(line));
  });

  it.each<[string, unknown, string]>([
    ['the failure text', 'Could not start a program to open mailto:support@hostwarden.invalid: no program is registered for such links.', 'Could not start a program to open mailto:support@hostwarden.invalid: no program is registered for such links.'],
    ['no text', '', 'Could not open that link'],
  ])('in the desktop window opens a help link through the shell and toasts a failure with %s', async (_what, failure, shown) => {
    setDesktopShell(true);
    answer('link_open', () => {
      throw failure;
    });
    renderView();
    await screen.findByTestId('app-settings-form');
    fireEvent.click(screen.getByRole('button', { name: 'Email' }));
    await waitFor(() => expect(toasts).toEqual([['destructive', shown]]));
    expect(callsOf('link_open').map((call) => call.args)).toEqual([{ url: 'mailto:support@hostwarden.invalid' }]);
  });

  it('reveals the data folder through path_reveal, and a theme choice needs no save', async () => {
    answer('path_reveal', null);
    renderView();
    await screen.findByTestId('app-settings-form');
    const opens = screen.getAllByRole('button', { name: 'Open' });
    await waitFor(() => expect((opens[0] as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(opens[0]);
    await waitFor(() => expect(callsOf('path_reveal')[0]?.args).toEqual({ path: '/home/op/.local/share/com.hostwarden.app' }));
    fireEvent.click(screen.getByRole('radio', { name: 'Light' }));
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(screen.queryByTestId('save-bar')).toBeNull();
  });
});
