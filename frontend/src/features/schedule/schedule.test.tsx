import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { InstanceRow, ScheduledTaskDto } from '../../lib/types.gen';
import type { ListEdit, TaskForm } from './rules';
import { fixture } from '../../test/fixtures';
import { answer, callsOf, resetBridge } from '../../test/mock-bridge';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';
import { noChannelAnswer, nothingSentText } from '../../lib/notify-test';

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
const { blockedText } = await import('./tasks-card');
const { ScheduleTab } = await import('./schedule-tab');

describe('schedule rules', () => {
  it.each([
    ['4096', null],
    ['2048', null],
    ['2047', 'Must be at least 2048 MB'],
    ['40.5', 'Must be a whole number'],
    ['', 'Must be a whole number'],
  ])('threshold %j: %s', (text, problem) => expect(rules.validateThreshold(text)).toBe(problem));

  it.each([
    [4096, '4.0 GB'],
    [3000, '3000 MB'],
    [2304, '2304 MB'],
    [32768, '32.0 GB'],
  ])('threshold %i reads %s', (mb, text) => expect(rules.thresholdText(mb)).toBe(text));

  it('keeps the slider on 2048–32768 in steps of 256', () => expect([rules.rssMin, rules.rssSliderMax, rules.rssStep, rules.rssDefault]).toEqual([2048, 32768, 256, 4096]));

  it.each([
    [3900, 4096, 95.2, true],
    [3276, 4096, 80.0, false],
    [9000, 4096, 100, true],
  ])('rss %i of %i fills %f%% (warn %s)', (rss, threshold, percent, warn) => {
    const bar = rules.memoryBar(rss, threshold);
    expect(bar.percent).toBeCloseTo(percent, 0);
    expect(bar.warn).toBe(warn);
  });

  it.each([
    ['300', null],
    [' 300 ', null],
    ['30', null],
    ['3600', null],
    ['29', 'Must be between 30 and 3600 seconds'],
    ['3601', 'Must be between 30 and 3600 seconds'],
    ['3e2', 'Must be a whole number'],
  ])('lead time %j: %s', (text, problem) => expect(rules.validateLeadTime(text)).toBe(problem));

  it('offers the presets in order, Custom last', () =>
    expect(rules.presets.map((p) => ('cron' in p ? [p.label, p.cron, p.action] : [p.label]))).toEqual([
      ['Daily restart 04:00 (0 4 * * *)', '0 4 * * *', 'Restart'],
      ['Restart every 6h (0 */6 * * *)', '0 */6 * * *', 'Restart'],
      ['Daily backup 03:30 (30 3 * * *)', '30 3 * * *', 'Backup'],
      ['Hourly announce (0 * * * *)', '0 * * * *', 'Announce'],
      ['Custom'],
    ]));

  it.each<[TaskForm, object]>([
    [{ cron: ' ', action: 'Restart', message: '' }, { cron: 'Cron expression is required' }],
    [{ cron: '0 * * * *', action: 'Announce', message: '  ' }, { message: 'Message is required for Announce' }],
    [{ cron: '0 * * * *', action: 'Announce', message: 'hi' }, {}],
  ])('the add form %j gives %j', (form, errors) => expect(rules.validateTask(form)).toEqual(errors));

  it.each<[ScheduledTaskDto, string]>([
    [{ id: '1', cron: '30 3 * * *', enabled: true, action: 'Backup' }, 'Enable Backup, Daily at 03:30'],
    [{ id: '2', cron: '0 * * * *', enabled: true, action: 'Announce', message: 'Hi' }, 'Enable Announce: Hi, cron 0 * * * *'],
    [{ id: '3', cron: '1 2 3 4 5', enabled: false, action: 'Unsupported' }, 'Enable Unsupported, cron 1 2 3 4 5'],
  ])('%j is switched by %s', (task, name) => expect(rules.switchName(task)).toBe(name));

  it('sends a newer version’s task back exactly as received on every edit', () => {
    const foreign = JSON.parse('{"id":"u","cron":"@every 5m","enabled":true,"action":"Unsupported","payload":{"x":[1,2]}}');
    const known: ScheduledTaskDto = { id: 'k', cron: '0 4 * * *', enabled: true, action: 'Restart' };
    const added: ScheduledTaskDto = { id: '', cron: '0 * * * *', enabled: true, action: 'Backup' };
    for (const edit of [{ kind: 'add', task: added }, { kind: 'toggle', id: 'k', enabled: false }, { kind: 'delete', id: 'k' }] as ListEdit[]) {
      const sent = rules.applyEdit([foreign, known], edit);
      expect(JSON.stringify(sent[0])).toBe(JSON.stringify(foreign));
    }
    expect(rules.applyEdit([foreign, known], { kind: 'delete', id: 'u' })).toEqual([known]);
  });

  it('maps violations to their task ids', () =>
    expect(rules.violationsByTask([{ task_id: 'a', message: 'bad cron' }, { task_id: '', message: 'new one' }])).toEqual({ a: 'bad cron', '': 'new one' }));

  it.each([
    [false, 'https://discord.com/api/webhooks/1/x', 'Uses the global webhook (App settings)'],
    // The back end keeps a blank global webhook as it was sent: it is no webhook.
    [false, ' \t', 'https://discord.com/api/webhooks/…'],
    [false, null, 'https://discord.com/api/webhooks/…'],
    [true, undefined, 'Blank uses the global webhook (App settings)'],
  ])('the override placeholder with settings failed %s and global %j reads %j', (failed, global, text) =>
    expect(rules.webhookPlaceholder(failed, global)).toBe(text));

  it('saves a blank override as null', () =>
    expect(rules.notifyRequest('  ', ['crash', 'joins'])).toEqual({ webhook_override: null, crash: true, update: false, backup: false, joins: true }));
});

describe('the Schedule tab', () => {
  const base = fixture<InstanceRow>('instance_row.json');
  const row: InstanceRow = { ...base, spec: { ...base.spec, id: 'a', rss_restart_mb: null, update_policy: { auto: false, announce_secs: 300 } } };
  const foreign = JSON.parse('{"id":"u","cron":"@every 5m","enabled":true,"action":"Unsupported","extra":"kept"}');
  let tasks: ScheduledTaskDto[];

  beforeEach(() => {
    resetBridge();
    resetStores();
    toasts.length = 0;
    tasks = [{ id: 't1', cron: '0 4 * * *', enabled: true, action: 'Restart' }, foreign];
    answer('schedule_get', () => tasks);
    answer('instance_notify_prefs_get', { webhook_override: null, crash: true });
    answer('appsettings_get', { discord_webhook_url: 'https://example.invalid/hook' });
    answer('instance_set_rss_threshold', null);
    answer('instances_list', [row]);
  });

  function renderTab() {
    const client = testQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    render(<ScheduleTab row={row} state={{ state: 'stopped' } as never} live={null} />, { wrapper });
  }

  it('switches the watchdog on at 4.0 GB without saving, and Save stores 4096', async () => {
    renderTab();
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-restart at a memory threshold' }));
    expect(screen.getByTestId('rss-readout').textContent).toBe('4.0 GB');
    expect(callsOf('instance_set_rss_threshold')).toHaveLength(0);
    fireEvent.click(screen.getAllByRole('button', { name: 'Save' })[0]);
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'success', message: 'Auto-restart threshold saved' }));
    expect(callsOf('instance_set_rss_threshold')[0].args).toEqual({ id: 'a', mb: 4096 });
  });

  it('puts the switch back on when switching the watchdog off is refused', async () => {
    const watched: InstanceRow = { ...row, spec: { ...row.spec, rss_restart_mb: 3000 } };
    answer('instance_set_rss_threshold', () => {
      throw 'The instance is busy.';
    });
    const client = testQueryClient();
    render(
      <QueryClientProvider client={client}>
        <ScheduleTab row={watched} state={{ state: 'stopped' } as never} live={null} />
      </QueryClientProvider>,
    );
    expect(screen.getByTestId('rss-readout').textContent).toBe('3000 MB');
    const toggle = screen.getByRole('switch', { name: 'Auto-restart at a memory threshold' });
    fireEvent.click(toggle);
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'destructive', message: 'The instance is busy.' }));
    expect(callsOf('instance_set_rss_threshold')[0].args).toEqual({ id: 'a', mb: null });
    await waitFor(() => expect(toggle.getAttribute('aria-checked')).toBe('true'));
  });

  it('shows a refused save under its row and passes the unknown task through', async () => {
    answer('schedule_save', { applied: false, violations: [{ task_id: 't1', message: 'cron has six fields' }] });
    renderTab();
    const toggle = await screen.findByRole('switch', { name: 'Enable Restart, Daily at 04:00' });
    fireEvent.click(toggle);
    await screen.findByText('cron has six fields');
    expect(toasts).toContainEqual({ kind: 'destructive', message: blockedText });
    expect(callsOf('schedule_save')[0].args).toEqual({ id: 'a', entries: [{ ...tasks[0], enabled: false }, foreign] });
  });

  it('marks a stored task this build never runs with the reason it is given', async () => {
    const refused = 'This task never runs: invalid cron expression */90 * * * *: the minutes field has the step 90, outside 1-59.';
    tasks = [{ id: 't2', cron: '*/90 * * * *', enabled: true, action: 'Backup', refused }, ...tasks];
    renderTab();
    const marks = await screen.findAllByTestId('task-row-error');
    expect(marks.map((mark) => mark.textContent)).toEqual([refused]);
  });

  it('deletes after the confirm box and re-reads the list', async () => {
    answer('schedule_save', (args: Record<string, unknown>) => {
      tasks = args.entries as ScheduledTaskDto[];
      return { applied: true, violations: [] };
    });
    renderTab();
    const table = await screen.findByTestId('schedule-table');
    fireEvent.click(within(table).getAllByRole('button', { name: 'Delete' })[0]);
    expect(useConfirmStore.getState().confirmBox?.title).toBe('Delete "Restart"?');
    act(() => useConfirmStore.getState().confirmBox!.onConfirm());
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'success', message: 'Schedule saved' }));
    await waitFor(() => expect(screen.queryByRole('switch', { name: 'Enable Restart, Daily at 04:00' })).toBeNull());
    expect(callsOf('schedule_save')[0].args.entries).toEqual([foreign]);
    expect(screen.getByText('1 task')).toBeTruthy();
  });

  it('saves a blank override as null, then tests through the global channel', async () => {
    answer('instance_notify_prefs_save', (args: Record<string, unknown>) => args.prefs);
    answer('notify_test', 'Test message sent to Discord.');
    renderTab();
    const override = await screen.findByLabelText('Webhook override');
    await waitFor(() => expect(override.getAttribute('placeholder')).toBe('Uses the global webhook (App settings)'));
    fireEvent.click(screen.getByRole('button', { name: 'Save & test' }));
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'success', message: 'Test message sent to Discord.' }));
    expect(toasts[0]).toEqual({ kind: 'success', message: 'Discord preferences saved' });
    expect(callsOf('instance_notify_prefs_save')[0].args).toEqual({ id: 'a', prefs: { webhook_override: null, crash: true, update: false, backup: false, joins: false } });
  });

  it('says nothing was sent, as a warning, when no channel is configured', async () => {
    answer('instance_notify_prefs_save', (args: Record<string, unknown>) => args.prefs);
    answer('notify_test', noChannelAnswer);
    renderTab();
    fireEvent.click(await screen.findByRole('button', { name: 'Save & test' }));
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'warning', message: nothingSentText }));
    expect(toasts.filter((t) => t.kind === 'success').map((t) => t.message)).toEqual(['Discord preferences saved']);
  });

  it('skips the test after a refused save', async () => {
    answer('instance_notify_prefs_save', () => {
      throw 'The webhook address is not a Discord webhook.';
    });
    renderTab();
    fireEvent.click(await screen.findByRole('button', { name: 'Save & test' }));
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'destructive', message: 'The webhook address is not a Discord webhook.' }));
    expect(callsOf('notify_test')).toHaveLength(0);
  });

  it('refuses an Announce preset without a message', async () => {
    renderTab();
    await screen.findByTestId('schedule-table');
    fireEvent.click(screen.getByRole('button', { name: 'Add task' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Hourly announce (0 * * * *)' }));
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect(await screen.findByText('Message is required for Announce')).toBeTruthy();
    expect(callsOf('schedule_save')).toHaveLength(0);
  });
});
