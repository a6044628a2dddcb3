// End to end: the window for the keyboard, in the real headless program with a running fake server. Enter and Space
// on a card's menu button open the menu and run nothing; focus returns to the control that opened each dialog
// when it closes by Escape or Cancel; the Create dialog's port errors follow every change after a first submit; App
// settings stands in two columns from 1500 px; axe-core finds no serious or critical fault on the dashboard, App
// settings, the Create dialog and What's new, whose notes the keyboard scrolls; a stop scheduled for later warns the
// game once.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { fakeServerOf, layOutInstalledServer, portBase, write } from './files.mjs';
import { acceptEula, launchBrowserOnDisplay, newPage, startProgram, stopProgram } from './launch.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const id = '0190a6e2-7c3d-7b1e-8f00-00000000ac01';
const password = 'e2e-access-password';
const base = portBase('window_access');
const cleanups = [];
let install;
let page;

const call = (name, args = {}) =>
  page.evaluate(([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })), [name, args]);

async function waitForState(wanted) {
  let seen;
  await until(() => `the server to be ${wanted} (it is ${seen})`, async () => {
    seen = (await call('instances_list')).value?.[0]?.state?.state;
    return seen === wanted;
  }, { everyMs: 100 });
}

const serverLog = () => {
  const path = join(install, 'logs', 'server.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
};
const count = (text, needle) => text.split(needle).length - 1;

// What has focus, as a test reads it: its accessible label or its text.
const focused = () => page.evaluate(() => {
  const element = document.activeElement;
  return element === document.body || !element ? '<body>' : (element.getAttribute('aria-label') ?? element.textContent.trim());
});

async function expectNoSeriousViolations(view) {
  assert.deepEqual(await seriousViolations(page), [], `axe-core on ${view}`);
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  const home = mkdtempSync(join(tmpdir(), 'hostwarden-access-e2e-'));
  cleanups.push(async () => rmSync(home, { recursive: true, force: true }));
  install = join(home, 'alpha');
  const ports = { game: base, query: base + 1, rest: base + 2 };
  layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest });
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8, name: 'Alpha', ports,
    public_lobby: false, rss_restart_mb: null, schedule: [], slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
  };
  write(join(home, 'data', 'com.hostwarden.app', 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  const { child, url } = await startProgram(program, home);
  cleanups.push(() => stopProgram(child));
  const browser = await launchBrowserOnDisplay(cleanups, '1600x900');
  page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await acceptEula(page);
  assert.deepEqual(await call('instance_start', { id }), { value: null });
  await waitForState('running');
  await page.locator('[data-testid="server-card"][data-state="running"]').waitFor();
});

after(async () => {
  if (page) await call('instance_force_stop', { id }).catch(() => {});
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

test('Enter and Space on a card\'s menu button open the menu and run nothing', async () => {
  const card = page.getByTestId('server-card');
  const more = card.getByRole('button', { name: 'More actions' });
  const menu = page.getByTestId('card-menu');
  for (const key of ['Enter', ' ']) {
    await more.focus();
    await page.keyboard.press(key);
    await menu.waitFor();
    assert.equal(await menu.getByRole('menuitem', { name: 'Stop in…' }).evaluate((item) => item === document.activeElement), true,
      'the menu took focus on its first item');
    assert.equal(await page.getByTestId('stop-later-dialog').count(), 0, `${JSON.stringify(key)} ran no item`);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    // The menu hands focus back a task after it leaves the page: a loaded machine shows the gap between the two.
    let now;
    await until(() => `the menu to give focus back to its button (it is on ${now})`, async () => (now = await focused()) === 'More actions');
  }
  // Chosen with the keyboard, an item runs once.
  await more.focus();
  await page.keyboard.press('Enter');
  await menu.waitFor();
  await page.keyboard.press('Enter');
  await page.getByTestId('stop-later-dialog').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('stop-later-dialog').waitFor({ state: 'detached' });
});

test('focus returns to the control that opened each dialog after Escape or Cancel', async () => {
  const dashboard = page.getByTestId('dashboard');
  const card = page.getByTestId('server-card');
  const cases = [
    { dialog: 'create-dialog', opener: dashboard.getByRole('button', { name: 'New server' }), close: 'Escape' },
    { dialog: 'create-dialog', opener: dashboard.getByRole('button', { name: 'New server' }), close: { button: 'Close' } },
    { dialog: 'import-dialog', opener: dashboard.getByRole('button', { name: 'Import', exact: true }), close: 'Escape' },
    { dialog: 'confirm-box', opener: card.getByRole('button', { name: 'Stop', exact: true }), close: { button: 'Cancel' } },
    { dialog: 'confirm-box', opener: card.getByRole('button', { name: 'Stop', exact: true }), close: 'Escape' },
    { dialog: 'confirm-box', opener: page.getByTestId('title-bar').getByRole('button', { name: 'Close' }), close: { button: 'Cancel' } },
    { dialog: 'stop-later-dialog', opener: card.getByRole('button', { name: 'More actions' }), item: 'Stop in…', close: 'Escape' },
    { dialog: 'delete-dialog', opener: card.getByRole('button', { name: 'More actions' }), item: 'Delete', close: { button: 'Cancel' } },
  ];
  for (const { dialog, opener, item, close } of cases) {
    const how = typeof close === 'string' ? close : close.button;
    const name = await opener.getAttribute('aria-label') ?? (await opener.textContent()).trim();
    await opener.focus();
    await page.keyboard.press('Enter');
    if (item) await page.getByTestId('card-menu').getByRole('menuitem', { name: item }).click();
    const shown = page.getByTestId(dialog);
    await shown.waitFor();
    if (dialog === 'create-dialog' && how === 'Escape') await expectNoSeriousViolations('the Create dialog');
    if (typeof close === 'string') await page.keyboard.press(close);
    else await shown.getByRole('button', { name: close.button, exact: true }).click();
    await shown.waitFor({ state: 'detached' });
    let now;
    await until(() => `focus back on "${name}" after ${how} in ${dialog} (it is on ${now})`, async () => (now = await focused()) === name);
  }
  assert.equal(await call('app_exit_cancel').then((answer) => answer.value), false, 'the close prompt was cancelled');
});

test('after a first submit, the Create dialog\'s port errors follow every change', async () => {
  await page.getByTestId('dashboard').getByRole('button', { name: 'New server' }).click();
  const create = page.getByTestId('create-dialog');
  await create.getByLabel('Name').fill('Bravo');
  await create.getByRole('button', { name: 'Advanced' }).click();
  const errorsOf = () => create.evaluate((dialog) => Object.fromEntries(['game', 'query', 'rest'].map((field) => {
    const error = dialog.querySelector(`#create-${field}`).closest('.field').querySelector('.field-error');
    return [field, error?.textContent ?? ''];
  })));
  const allOrNone = 'Fill in all three ports, or leave all blank for automatic ports';
  const range = 'Port must be between 1 and 65535';
  await create.getByLabel('Game port').fill(String(base + 6));
  await create.getByRole('button', { name: 'Create' }).click();
  const steps = [
    [null, { game: '', query: allOrNone, rest: allOrNone }],
    [['Query port', String(base + 7)], { game: '', query: '', rest: allOrNone }],
    [['REST port', '0'], { game: '', query: '', rest: range }],
    [['REST port', ''], { game: '', query: '', rest: allOrNone }],
    [['Game port', ''], { game: allOrNone, query: '', rest: allOrNone }],
    [['Query port', ''], { game: '', query: '', rest: '' }],
  ];
  for (const [change, wanted] of steps) {
    if (change) await create.getByLabel(change[0]).fill(change[1]);
    let seen;
    await until(() => `the port errors after ${JSON.stringify(change)} to be ${JSON.stringify(wanted)} (they are ${JSON.stringify(seen)})`,
      async () => JSON.stringify(seen = await errorsOf()) === JSON.stringify(wanted));
  }
  await page.keyboard.press('Escape');
  await create.waitFor({ state: 'detached' });
});

test('axe-core finds no serious or critical fault on the dashboard', async () => {
  await page.getByTestId('dashboard').waitFor();
  await expectNoSeriousViolations('the dashboard');
});

test('App settings stands in two columns from 1500 px and in one below', async () => {
  await page.getByRole('button', { name: 'App settings' }).click();
  const groups = page.locator('.app-settings-groups > .app-settings-group');
  await groups.first().waitFor();
  await expectNoSeriousViolations('App settings');
  for (const [width, columns] of [[1500, 2], [1499, 1], [1280, 1], [1600, 2]]) {
    await page.setViewportSize({ width, height: 900 });
    let tops;
    await until(() => `${columns} column(s) at ${width} px (groups at ${JSON.stringify(tops)})`, async () => {
      const boxes = await groups.evaluateAll((all) => all.map((group) => group.getBoundingClientRect()).map(({ x, y }) => ({ x, y })));
      tops = boxes;
      const sideBySide = boxes.length === 2 && Math.abs(boxes[0].y - boxes[1].y) < 1 && boxes[1].x > boxes[0].x;
      const stacked = boxes.length === 2 && Math.abs(boxes[0].x - boxes[1].x) < 1 && boxes[1].y > boxes[0].y;
      return columns === 2 ? sideBySide : stacked;
    });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('button', { name: /^Dashboard/ }).click();
  await page.getByTestId('dashboard').waitFor();
});

test('What\'s new: its notes scroll from the keyboard, and axe-core finds no serious or critical fault', async () => {
  // A short window, so that the notes overflow their box.
  await page.setViewportSize({ width: 1280, height: 420 });
  await page.getByRole('button', { name: 'App settings' }).click();
  const opener = page.getByRole('button', { name: "What's new", exact: true });
  await opener.click();
  const dialog = page.getByTestId('whats-new');
  await dialog.waitFor();
  const notes = dialog.getByRole('region', { name: 'Release notes' });
  await until('the notes to overflow their box', () => notes.evaluate((body) => body.scrollHeight > body.clientHeight + 10));
  await expectNoSeriousViolations("the What's new dialog");
  let now;
  for (let stop = 0; stop < 4 && now !== 'Release notes'; ++stop) {
    await page.keyboard.press('Tab');
    now = await focused();
  }
  assert.equal(now, 'Release notes', 'Tab reaches the notes');
  await page.keyboard.press('PageDown');
  await until('PageDown to scroll the notes', () => notes.evaluate((body) => body.scrollTop > 0));
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.getByRole('button', { name: /^Dashboard/ }).click();
  await page.getByTestId('dashboard').waitFor();
});

test('a stop scheduled for later warns the game of its last 30 seconds once', async () => {
  const before = count(serverLog(), 'Server stopping in');
  const card = page.getByTestId('server-card');
  await card.getByRole('button', { name: 'More actions' }).click();
  await page.getByTestId('card-menu').getByRole('menuitem', { name: 'Stop in…' }).click();
  const dialog = page.getByTestId('stop-later-dialog');
  await dialog.getByRole('button', { name: '1 min' }).click();
  await dialog.getByRole('button', { name: 'Stop in 1 min' }).click();
  await dialog.waitFor({ state: 'detached' });
  await waitForState('stopped');
  const log = serverLog();
  assert.equal(count(log, 'Server shutting down in 1 minute'), 1, log);
  assert.equal(count(log, 'Server stopping in') - before, 1, log);
});
