// End to end: one running fake server's page in the real program. The Overview draws the metric history the
// program recorded; the Console's Save world and broadcast reach the server and come back as lines; the Players
// tab kicks, bans with Undo and unbans; a Settings save changes one key of the file, its save bar clear of the
// toasts shown meanwhile; a backup is taken and restored around a stop and a start. A screenshot of each tab is
// kept (in a Chromium on an Xvfb of its own when /usr/bin/Xvfb exists).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { fakeServerOf, layOutInstalledServer, portBase, write } from './files.mjs';
import { acceptEula, launchBrowserOnDisplay, newPage, openTab, startProgram, stopProgram } from './launch.mjs';
import { until } from './poll.mjs';
import { seriousViolations } from './axe.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const artefacts = process.env.HOSTWARDEN_ARTEFACTS ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artefacts');
const id = '0190a6e2-7c3d-7b1e-8f00-00000000c7a1';
const password = 'e2e-server-page-password';
const base = portBase('server_page');
const ports = { game: base, query: base + 1, rest: base + 2 };
const cleanups = [];
let home;
let ini;
let install;
let page;

const call = (name, args = {}) =>
  page.evaluate(([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })), [name, args]);

const shot = (name) => page.screenshot({ path: join(artefacts, `server-${name}.png`) });

async function expectNoSeriousViolations(view) {
  assert.deepEqual(await seriousViolations(page), [], `axe-core on ${view}`);
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-server-page-e2e-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'install');
  layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest, faults: 'players=Ann/p-ann/steam_ann/12/31.9;Cross/p-cross//7/40.5;Dee/p-dee/steam_dee/3/20\n' });
  ini = join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini');
  write(ini,
    `[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword="${password}",ServerPassword="join-me",RESTAPIEnabled=True,RESTAPIPort=${ports.rest})\n`);
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8,
    name: 'Gamma', ports, public_lobby: false, rss_restart_mb: null,
    schedule: [], slug: 'gamma', update_policy: { announce_secs: 300, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  mkdirSync(artefacts, { recursive: true });

  const { child, url } = await startProgram(program, home);
  cleanups.push(() => stopProgram(child));
  const browser = await launchBrowserOnDisplay(cleanups, '1280x900');
  page = await newPage(browser, { viewport: { width: 1240, height: 860 } });
  await page.goto(url);
  await acceptEula(page);
});

after(async () => {
  if (page) await call('instance_force_stop', { id }).catch(() => {});
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('the server page of a running server', async () => {
  assert.deepEqual(await call('instance_start', { id }), { value: null });
  await until('the server to run', async () => /running/.test(JSON.stringify((await call('instances_list')).value?.[0]?.state)), { everyMs: 100 });
  // The history the charts draw is what the program recorded, so wait for its first sample before opening.
  await until('a recorded sample', async () => ((await call('metrics_query_range', { id, fromMs: Date.now() - 3_600_000, toMs: null, maxPoints: 300 })).value ?? []).length > 0, { everyMs: 100 });

  await page.getByTestId('server-row').click();
  const header = page.getByTestId('server-page');
  await header.getByRole('heading', { name: 'Gamma' }).waitFor();
  await header.getByRole('button', { name: 'Restart' }).waitFor();
  await header.getByRole('button', { name: 'Copy password' }).waitFor();

  // Overview: live tiles and the three charts (loaded on demand), for 24 h and then 1 h.
  await page.locator('[data-testid="tile-Players"] .tile-value', { hasText: '3' }).waitFor();
  await page.getByTestId('fact-players').waitFor();
  for (const range of ['24h', '1h']) {
    await page.getByRole('radio', { name: range }).click();
    for (const chart of ['players', 'serverfps', 'rss_mb']) await page.locator(`[data-testid="chart-${chart}"] .recharts-surface`).waitFor();
  }
  await page.getByRole('tab', { name: 'Players · 3' }).waitFor();
  await shot('overview');
  await expectNoSeriousViolations('the Overview tab');
  // Each chart is a keyboard stop named after its metric and the range shown.
  assert.deepEqual(await page.locator('.recharts-surface[tabindex="0"]').evaluateAll((charts) => charts.map((chart) => chart.getAttribute('aria-label'))),
    ['Players, last 1 h', 'Server FPS, last 1 h', 'Memory (RSS), last 1 h']);

  // Console: Save world and a broadcast, each answered by the server and shown as a line.
  await openTab(page, 'Console');
  await page.getByRole('button', { name: 'Save world' }).click();
  await page.getByTestId('console-row').filter({ hasText: 'World saved' }).first().waitFor();
  await page.getByRole('textbox', { name: 'Broadcast message' }).fill('  restart at noon  ');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByTestId('console-row').filter({ hasText: 'Broadcast: "restart at noon"' }).waitFor();
  await shot('console');
  await expectNoSeriousViolations('the Console tab');

  // Players: kick the crossplay player (by the game's id), ban Ann and undo it, ban Dee and lift it from the list.
  await openTab(page, 'Players');
  const table = page.getByTestId('players-table');
  const rowOf = (name) => table.locator('tr', { hasText: name });
  await rowOf('Cross').waitFor();
  await shot('players');
  await expectNoSeriousViolations('the Players tab');
  const confirmWith = async (label) => {
    const box = page.getByTestId('confirm-box');
    await box.getByRole('button', { name: label, exact: true }).click();
    await box.waitFor({ state: 'detached' });
  };
  await rowOf('Cross').getByRole('button', { name: 'Kick' }).click();
  await confirmWith('Kick');
  await rowOf('Cross').waitFor({ state: 'detached' });

  await rowOf('Ann').getByRole('button', { name: 'Ban' }).click();
  await confirmWith('Ban');
  await rowOf('Ann').waitFor({ state: 'detached' });
  await page.getByRole('tab', { name: 'Banned · 1' }).waitFor();
  await page.getByRole('button', { name: 'Undo' }).click();
  await page.getByText('Unbanned Ann').waitFor();
  await page.getByRole('tab', { name: 'Banned', exact: true }).waitFor();
  assert.deepEqual(await call('bans_list', { id }), { value: [] });

  await rowOf('Dee').getByRole('button', { name: 'Ban' }).click();
  await confirmWith('Ban');
  await openTab(page, 'Banned');
  await page.getByTestId('bans-table').locator('tr', { hasText: 'Dee' }).getByRole('button', { name: 'Unban' }).click();
  await confirmWith('Unban');
  await page.getByText('No bans').waitFor();
  assert.deepEqual(await call('bans_list', { id }), { value: [] });

  // Settings: one changed key is written into the file and nothing else changes (the redacted admin password
  // included); a running server takes it at the next start.
  const before = readFileSync(ini, 'utf8');
  await openTab(page, 'Settings');
  const passwordBox = page.getByRole('textbox', { name: 'ServerPassword', exact: true });
  await passwordBox.fill('open-up');
  await page.getByText('1 unsaved change').waitFor();
  await shot('settings');
  await expectNoSeriousViolations('the Settings tab');
  // Toasts shown while the save bar is pinned stand above it. A toast under the pointer stays on screen, so were
  // they over "Review & apply", a click there would wait on them for good: held under the pointer, they leave it
  // clickable.
  const toasts = page.locator('[data-sonner-toast]');
  await until('three toasts held under the pointer', async () => {
    for (let shown = await toasts.count(); shown < 3; ++shown) await header.getByRole('button', { name: 'Copy password' }).click();
    await page.locator('[data-sonner-toast][data-front="true"]').hover({ timeout: 5_000 }).catch(() => {});
    return (await page.locator('[data-sonner-toast][data-expanded="true"]').count()) >= 3;
  }, { everyMs: 100 });
  const apply = page.getByRole('button', { name: 'Review & apply' });
  await until('the held toasts to stand clear of the save bar', () => apply.evaluate((button) => {
    const bar = button.closest('.server-settings-save-bar').getBoundingClientRect();
    const held = [...document.querySelectorAll('[data-sonner-toast]')].map((toast) => toast.getBoundingClientRect());
    const box = button.getBoundingClientRect();
    const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return held.length >= 3 && held.every((toast) => toast.bottom <= bar.top) && button.contains(hit);
  }), { everyMs: 100 });
  await shot('settings-toasts');
  // A Tab walk from the edited field: no control that takes focus is left under the pinned save bar.
  await passwordBox.focus();
  const covered = [];
  for (let stop = 0; stop < 40; ++stop) {
    await page.keyboard.press('Tab');
    const place = await page.evaluate(() => {
      const element = document.activeElement;
      const bar = document.querySelector('.server-settings-save-bar');
      if (!element || !bar || bar.contains(element)) return null;
      const box = element.getBoundingClientRect();
      const top = bar.getBoundingClientRect().top;
      return box.bottom > top + 0.5 ? `${element.getAttribute('aria-label') ?? element.textContent.trim()} (bottom ${box.bottom}, bar top ${top})` : null;
    });
    if (place) covered.push(place);
  }
  assert.deepEqual(covered, [], 'focused controls under the save bar');
  // And back with Shift+Tab: none is left under the tab row pinned to the top.
  const hidden = [];
  for (let stop = 0; stop < 60; ++stop) {
    await page.keyboard.press('Shift+Tab');
    const place = await page.evaluate(() => {
      const element = document.activeElement;
      const row = document.querySelector('.server-tabs');
      // Only what the tab row can cover: the tab's own controls (the page's header above the row scrolls away).
      if (!element || !row || !element.closest('.server-tab-content')) return null;
      const box = element.getBoundingClientRect();
      const bottom = row.getBoundingClientRect().bottom;
      return box.top < bottom - 0.5 ? `${element.getAttribute('aria-label') ?? element.textContent.trim()} (top ${box.top}, tab row bottom ${bottom})` : null;
    });
    if (place) hidden.push(place);
  }
  assert.deepEqual(hidden, [], 'focused controls under the tab row');
  await apply.click();
  await page.getByRole('button', { name: 'Apply on next restart' }).click();
  await page.getByText('Saved. Applies on next restart.').first().waitFor();
  assert.equal(readFileSync(ini, 'utf8'), before.replace('ServerPassword="join-me"', 'ServerPassword="open-up"'));

  // Text typed after the closing quote of a text field: the refusal names the setting in a sentence under the field,
  // which stays after the toast that points at it has gone, until the value changes; nothing is written.
  const saved = readFileSync(ini, 'utf8');
  await until('the field to show the saved text with its quotes', async () => (await passwordBox.inputValue()) === '"open-up"');
  await passwordBox.focus();
  await page.keyboard.press('End');
  await page.keyboard.type('x');
  await apply.click();
  await page.getByRole('button', { name: 'Apply on next restart' }).click();
  const row = page.getByTestId('setting-ServerPassword');
  const sentence = row.locator('.server-setting-error');
  await sentence.waitFor();
  assert.equal(await sentence.textContent(), 'settings_save failed: invalid spec: PalWorldSettings.ini: keep the value of "ServerPassword" between one pair of '
    + 'double quotes, with no \'"\' inside or after them: OptionSettings cannot carry a double quote within a text.');
  assert.equal(await passwordBox.getAttribute('aria-invalid'), 'true');
  assert.equal(await passwordBox.getAttribute('aria-describedby'), await sentence.getAttribute('id'));
  const pointer = page.locator('[data-sonner-toast]', { hasText: 'Save blocked. Fix the highlighted field(s) and try again.' });
  await pointer.waitFor();
  await page.mouse.move(0, 0);
  await pointer.waitFor({ state: 'detached' });
  assert.equal(await sentence.isVisible(), true, 'the sentence outlasts the toast');
  assert.equal(readFileSync(ini, 'utf8'), saved);
  await passwordBox.press('End');
  await passwordBox.press('Backspace');
  await sentence.waitFor({ state: 'detached' });
  assert.equal(await passwordBox.getAttribute('aria-invalid'), null);

  // Backups: a backup of the running world, then restored over it: stopped, restored, started again.
  await openTab(page, 'Backups');
  await page.getByRole('button', { name: 'Back up now' }).click();
  const restoreButton = page.getByTestId('backups-table').getByRole('button', { name: 'Restore' });
  await restoreButton.waitFor();
  await shot('backups');
  await expectNoSeriousViolations('the Backups tab');
  await restoreButton.click();
  await confirmWith('Restore');
  await page.getByTestId('restore-report').waitFor();
  await page.getByTestId('restore-report').getByRole('button', { name: 'Close' }).click();
  // The report opened on its own when the restore ended: focus goes to the Backups tab, not to the page's body.
  const backupsTab = page.getByRole('tab', { name: 'Backups' });
  let holder;
  await until(() => `focus on the Backups tab after the report (it is on ${holder})`, async () => {
    holder = await page.evaluate(() => (document.activeElement === document.body ? '<body>' : document.activeElement?.outerHTML.slice(0, 80)));
    return backupsTab.evaluate((tab) => tab === document.activeElement);
  });
  await until('the server to run again', async () => /running/.test(JSON.stringify((await call('instances_list')).value?.[0]?.state)), { everyMs: 100 });
  const serverLog = readFileSync(join(install, 'logs', 'server.log'), 'utf8');
  assert.equal(serverLog.split('Server stopping in').length - 1, 1, `the restore's stop warned the game once: ${serverLog}`);
  await page.locator('[data-testid="server-page"] [data-testid="state-pill"]', { hasText: 'Running' }).waitFor();

  for (const tab of ['Schedule', 'Network', 'Mods']) {
    await openTab(page, tab);
    // The Linux server cannot load the plug-in, and the back end says so: the tab is only its gate.
    if (tab === 'Mods') await page.getByTestId('mods-gate').getByText('Windows servers only').waitFor();
    await shot(tab.toLowerCase());
    await expectNoSeriousViolations(`the ${tab} tab`);
  }
});
