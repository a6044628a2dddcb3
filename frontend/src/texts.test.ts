// The text builders, as tables; the back end's fixtures stand in for its payloads where it sends them.
import { describe, expect, it } from 'vitest';
import { copiedText } from './components/copy-field';
import { activatesOnKey, installKeyboardActivation } from './app/frame/keyboard';
import { footerText, skippedBannerText, versionBadge } from './app/frame/texts';
import { buildClosePrompt } from './features/gates/close-prompt-text';
import { downloadProgress, phaseView } from './features/gates/install-texts';
import { countdownText } from './instances/countdown-chip';
import { pillOf, progressFigure, stateTable } from './instances/state';
import { counted, formatBytes, formatCountdown } from './lib/format';
import type { AppExitRequested, AppUpdateInstallState, State } from './lib/types.gen';
import type { MetricsPayload } from './stores/event-store';
import { playerWarningText } from './stores/confirm';
import { fixture } from './test/fixtures';

const states = fixture<Record<string, State>>('instance_states.json');
const events = fixture<Record<string, unknown>>('window_events.json');
const updates = fixture<Record<string, AppUpdateInstallState>>('update_records.json');

describe('close prompt', () => {
  const five = ' If nothing is chosen within 5 minutes, servers are saved and stopped.';
  it.each([
    {
      counts: events.AppExitRequested_idle as AppExitRequested,
      players: 0,
      title: 'Close Hostwarden?',
      text: 'No servers are running, so there is nothing to save first.',
      primary: 'Close',
      keep: false,
    },
    {
      counts: events.AppExitRequested as AppExitRequested, // running 2, updating 1
      players: 0,
      title: 'Close while an update is running?',
      text: 'Hostwarden cannot interrupt an update that is already downloading, so closing now abandons it part-way. A half-applied install counts as not installed, and the next update downloads it again from the start. 2 running servers will be saved and stopped first.' + five,
      primary: 'Close anyway',
      keep: false,
      danger: true,
    },
    {
      counts: { running: 0, updating: 2, busy: 0 },
      players: 1,
      title: 'Close while updates are running?',
      text: 'Hostwarden cannot interrupt an update that is already downloading, so closing now abandons it part-way. A half-applied install counts as not installed, and the next update downloads it again from the start.' + five + ' 1 player is online and will be disconnected.',
      primary: 'Close anyway',
      keep: false,
      danger: true,
    },
    {
      counts: { running: 1, updating: 0, busy: 0 },
      players: 3,
      title: 'Close Hostwarden with 1 server running?',
      text: 'Save and close stops every server: each world is saved on the way down and everyone playing is disconnected, which can take up to a minute per server. Keep servers running saves each world now and leaves the servers up, so players stay connected and Hostwarden reconnects to them the next time it starts.' + five + ' 3 players are online and will be disconnected if you stop the servers.',
      primary: 'Save and close',
      keep: true,
    },
    { counts: { running: 3, updating: 0, busy: 1 }, players: 0, title: 'Close Hostwarden with 3 servers running?', primary: 'Save and close', keep: true },
    { counts: { running: 0, updating: 0, busy: 1 }, players: 0, title: 'Close Hostwarden?', text: '1 server is still starting or stopping. Hostwarden waits for each one to settle before it closes.' + five, primary: 'Close', keep: false },
    { counts: { running: 0, updating: 0, busy: 2 }, players: 0, title: 'Close Hostwarden?', text: '2 servers are still starting or stopping. Hostwarden waits for each one to settle before it closes.' + five, primary: 'Close', keep: false },
  ])('$counts.running running, $counts.updating updating, $counts.busy busy, $players players', ({ counts, players, title, text, primary, keep, danger }) => {
    const prompt = buildClosePrompt(counts, players);
    expect(prompt.title).toBe(title);
    if (text) expect(prompt.text).toBe(text);
    expect(prompt.primary).toBe(primary);
    expect(prompt.keepRunning).toBe(keep);
    expect(prompt.danger).toBe(danger ?? false);
  });
});

describe('state pill and state table', () => {
  it.each([
    ['State_not_installed', 'stopped', 'Not installed'],
    ['State_installing', 'updating', 'Installing'],
    ['State_stopped', 'stopped', 'Stopped'],
    ['State_starting', 'starting', 'Starting'],
    ['State_running', 'running', 'Running'],
    ['State_stopping', 'stopping', 'Stopping'],
    ['State_crashed', 'crashed', 'Crashed (attempt 2)'],
    ['State_crash_loop', 'crashed', 'Crash loop'],
    ['State_updating_draining', 'updating', 'Updating (draining)'],
    ['State_updating_snapshotting', 'updating', 'Updating (snapshotting)'],
    ['State_updating_steam_cmd', 'updating', 'Updating (running SteamCMD)'],
    ['State_updating_verifying_build', 'updating', 'Updating (verifying)'],
    ['State_updating_relaunching', 'updating', 'Updating (relaunching)'],
    ['State_broken', 'crashed', 'Broken'],
  ])('%s shows %s "%s"', (name, status, label) => {
    expect(pillOf(states[name])).toEqual({ status, label });
    expect(stateTable[states[name].state]).toBeDefined();
  });
});

describe('sidebar progress figure', () => {
  const metrics = (players: number): MetricsPayload => ({ type: 'metrics', serverfps: 60, players, uptime: 1, rss_mb: null });
  it.each([
    ['State_running', null, '—'],
    ['State_running', metrics(3), '3'],
    ['State_crashed', null, '!'],
    ['State_crash_loop', null, '!'],
    ['State_updating_draining', null, '20%'],
    ['State_updating_steam_cmd', null, '60%'],
    ['State_updating_relaunching', null, '100%'],
    ['State_stopped', metrics(3), '—'],
  ] as const)('%s with %o reads %s', (name, latest, figure) => {
    expect(progressFigure(states[name], latest)).toBe(figure);
  });
  it('reads … for a phase it does not know', () => {
    expect(progressFigure({ state: 'updating', phase: 'later' } as unknown as State, null)).toBe('…');
  });
});

describe('countdown chip', () => {
  const now = 1_000_000;
  it.each([
    { deadline: now + 90 * 60_000, running: true, cancelling: false, text: 'Stopping in 90:00 · Cancel' },
    { deadline: now + 61_400, running: true, cancelling: false, text: 'Stopping in 1:01 · Cancel' },
    { deadline: now + 5_000, running: true, cancelling: true, text: 'Stopping in 0:05 · Cancelling…' },
    { deadline: now, running: true, cancelling: false, text: null },
    { deadline: now + 5_000, running: false, cancelling: false, text: null },
    { deadline: undefined, running: true, cancelling: false, text: null },
  ])('$text', ({ deadline, running, cancelling, text }) => {
    expect(countdownText(deadline, running, now, cancelling)).toBe(text);
  });
});

describe('formatters and small texts', () => {
  it.each([
    [counted(1, 'server'), '1 server'],
    [counted(0, 'server'), '0 servers'],
    [formatBytes(340 * 1024 * 1024), '340 MB'],
    [formatBytes(1023.4 * 1024 * 1024), '1023 MB'],
    [formatBytes(1_288_490_188), '1.2 GB'],
    [formatBytes(2_147_483_648), '2.0 GB'],
    [formatCountdown(-5), '0:00'],
    [footerText(false, 0), 'Agent connected · 0 servers'],
    [footerText(false, 1), 'Agent connected · 1 server'],
    [footerText(true, 4), 'Agent offline'],
    [skippedBannerText(['/d/instances/a.json']), '1 saved server could not be loaded and is hidden. See hostwarden.log (a.json).'],
    [skippedBannerText(['/d/a.json', '/d/b.json']), '2 saved servers could not be loaded and are hidden. See hostwarden.log (a.json, b.json).'],
    [versionBadge(true, false, undefined), 'Loading version…'],
    [versionBadge(false, true, undefined), 'Version unavailable'],
    [versionBadge(false, false, '0.1.0-beta.21'), 'v0.1.0-beta.21'],
    [copiedText('Alpha', 'Address'), 'Alpha’s Address copied'],
    [copiedText(undefined, 'Admin password'), 'Copied admin password'],
    [copiedText(), 'Copied'],
    [playerWarningText(1), '1 player online; they get a 30-second warning before the server stops.'],
    [playerWarningText(2, 'they are disconnected with no warning.'), '2 players online; they are disconnected with no warning.'],
  ])('%s', (actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe('install overlay', () => {
  it.each([
    [updates.AppUpdateInstallState_checking, 'Preparing the update', false, true],
    [updates.AppUpdateInstallState_downloading, 'Downloading the update', false, true],
    [{ phase: 'draining' } as const, 'Saving and stopping your servers', false, false],
    [{ phase: 'installing' } as const, 'Installing the update', false, false],
    [updates.AppUpdateInstallState_ready, 'Update installed', true, false],
    [updates.AppUpdateInstallState_failed, 'The update was not installed', true, false],
    [{ phase: 'failed', message: 'The update was cancelled, so nothing was installed and no server was touched.', cancelled: true } as const, 'Update cancelled', true, false],
    // Told by the flag the back end sets, not by the words.
    [{ phase: 'failed', message: 'The update was cancelled, so nothing was installed and no server was touched.', cancelled: false } as const, 'The update was not installed', true, false],
    [{ phase: 'failed', message: 'Stopped.', cancelled: true } as const, 'Update cancelled', true, false],
  ])('%o is titled %s', (state, title, dismissible, cancellable) => {
    expect(phaseView(state)).toMatchObject({ title, dismissible, cancellable });
  });

  it.each([
    { received: 1_288_490_188, total: 2_147_483_648, line: '1.2 GB of 2.0 GB', percent: 60 },
    { received: 340 * 1024 * 1024, total: 0, line: '340 MB downloaded', percent: null },
    { received: 1_048_576, total: null, line: '1 MB downloaded', percent: null },
    { received: 0, total: 100, line: '', percent: 0 },
    { received: 300, total: 100, line: '0 MB of 0 MB', percent: 100 },
  ])('$received of $total', ({ received, total, line, percent }) => {
    const progress = downloadProgress(received, total);
    expect(progress.line).toBe(line);
    if (percent === null) expect(progress.percent).toBeNull();
    else expect(progress.percent).toBeCloseTo(percent, 0);
  });
});

describe('keyboard activation', () => {
  const element = (html: string) => {
    const holder = document.createElement('div');
    holder.innerHTML = html;
    return holder.firstElementChild;
  };
  it.each([
    ['<div role="tab" tabindex="0"></div>', true],
    ['<div role="menuitem" tabindex="2"></div>', true],
    ['<div role="tab" tabindex="-1"></div>', false],
    ['<div role="tab"></div>', false],
    ['<div role="tab" tabindex=""></div>', false],
    ['<div role="heading" tabindex="0"></div>', false],
    ['<button role="tab" tabindex="0"></button>', false],
    ['<a role="button" tabindex="0"></a>', false],
  ])('%s activates: %s', (html, activates) => {
    expect(activatesOnKey(element(html))).toBe(activates);
  });

  // A menu button's key opens its menu, which moves focus to its first item before the key reaches the window.
  it.each([
    ['a key the control already handled', true],
    ['a key nothing handled', false],
  ])('clicks only the element the key was pressed on, never the one focused since: %s', (_, handled) => {
    document.body.innerHTML = '<div role="button" tabindex="0" id="pressed"></div><div role="menuitem" tabindex="0" id="item"></div>';
    const clicks: string[] = [];
    for (const id of ['pressed', 'item']) document.getElementById(id)!.addEventListener('click', () => clicks.push(id));
    const pressed = document.getElementById('pressed')!;
    pressed.addEventListener('keydown', (event) => {
      if (handled) event.preventDefault();
      document.getElementById('item')!.focus();
    });
    const uninstall = installKeyboardActivation(window);
    pressed.focus();
    for (const key of ['Enter', ' ']) pressed.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    uninstall();
    expect(clicks).toEqual(handled ? [] : ['pressed', 'pressed']);
  });
});

describe('the graceful stop’s warning', () => {
  it('names the shutdown wait of the instance actor’s policy, which the server is told and waits', async () => {
    const { readFileSync } = await import('node:fs');
    const { resolve } = await import('node:path');
    const { shutdownWarningSecs } = await import('./stores/confirm');
    const policy = readFileSync(resolve(process.cwd(), '..', 'ward-instance', 'include', 'ward', 'instance', 'actor', 'policy.h'), 'utf8');
    const wait = /shutdown_wait_secs\s*\{\s*(\d+)\s*\}/.exec(policy)?.[1];
    expect(Number(wait)).toBe(shutdownWarningSecs);
    expect(playerWarningText(3)).toBe(`3 players online; they get a ${wait}-second warning before the server stops.`);
  });
});
