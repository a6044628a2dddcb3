// End to end: the window frame and its gates in the real headless program, with the fake game server installed
// as one server. The agreement is accepted once and stays accepted across a restart; the sidebar lists the
// server with its state and the footer counts it; the title bar's Close raises the close prompt, whose three
// choices reach the back end; a failed render is caught and "Try again" brings the frame back; the built page
// runs under the release policy without a report. Screenshots of the frame, light and dark, are kept.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { acceptEula, launchBrowserOnDisplay, newPage, startProgram, stopProgram, waitReady } from './launch.mjs';
import { fakeServerOf, layOutInstalledServer, portBase, write } from './files.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const artefacts = process.env.HOSTWARDEN_ARTEFACTS ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artefacts');
const id = '0190a6e2-7c3d-7b1e-8f00-00000000f001';
const password = 'e2e-frame-password';
const cleanups = [];

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

function makeHome() {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  const home = mkdtempSync(join(tmpdir(), 'hostwarden-frame-e2e-'));
  cleanups.push(async () => rmSync(home, { recursive: true, force: true }));
  const data = join(home, 'data', 'com.hostwarden.app');
  const base = portBase('frame');
  const ports = { game: base, query: base + 1, rest: base + 2 };
  const install = join(home, 'alpha');
  layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest });
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8, name: 'Alpha', ports,
    public_lobby: false, rss_restart_mb: null, schedule: [], slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  return { home, data };
}

async function openPage(browser, url) {
  const page = await newPage(browser, { viewport: { width: 1200, height: 760 } });
  const reports = [];
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) reports.push(message.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => console.error(`Content Security Policy report: ${event.violatedDirective} ${event.blockedURI}`));
  });
  await page.goto(url);
  return { page, reports };
}

const call = (page, name, args = {}) =>
  page.evaluate(([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })), [name, args]);

async function waitForRow(page, state) {
  await page.locator(`[data-testid="server-row"] [data-state="${state}"]`).waitFor();
}

test('the frame, its gates and the close prompt in the real program', async () => {
  const { home, data } = makeHome();
  const browser = await launchBrowserOnDisplay(cleanups);

  // First launch: the gate, accepted.
  let { child, url } = await startProgram(program, home);
  cleanups.push(() => stopProgram(child));
  let exited = new Promise((done) => child.once('exit', (code) => done(code)));
  let { page, reports } = await openPage(browser, url);
  await page.getByTestId('eula-gate').waitFor();
  // The focus starts on the key terms: Enter there neither quits nor accepts.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Key terms');
  await page.keyboard.press('Enter');
  assert.equal(child.exitCode, null, 'Enter on the gate did not end the program');
  await acceptEula(page);

  const rows = page.getByTestId('server-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().textContent(), /^Alpha/);
  await waitForRow(page, 'stopped');
  assert.equal(await page.getByTestId('agent-footer').textContent(), 'Agent connected · 1 server');
  assert.match(await page.getByTestId('app-version').textContent(), /^v\d/);

  // The context menu offers the instance actions by state.
  await rows.first().click({ button: 'right' });
  const menu = page.getByTestId('instance-menu');
  await menu.waitFor();
  assert.equal(await menu.getByRole('menuitem', { name: 'Start', exact: true }).getAttribute('data-disabled'), null);
  assert.equal(await menu.getByRole('menuitem', { name: 'Restart' }).getAttribute('data-disabled'), '');
  await menu.getByRole('menuitem', { name: 'Start', exact: true }).click();
  await waitForRow(page, 'running');

  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, 'frame-dark.png') });
  await page.evaluate(() => localStorage.setItem('theme', 'light'));
  await page.reload();
  await page.getByTestId('app-shell').waitFor();
  await waitForRow(page, 'running');
  assert.equal(await page.evaluate(() => document.documentElement.className), 'light');
  await page.screenshot({ path: join(artefacts, 'frame-light.png') });
  await page.evaluate(() => localStorage.removeItem('theme'));

  // Close, then Cancel: the back end has nothing left to cancel afterwards.
  const close = page.getByTestId('title-bar').getByRole('button', { name: 'Close' });
  await close.click();
  let box = page.getByTestId('confirm-box');
  await box.getByText('Close Hostwarden with 1 server running?').waitFor();
  await box.getByRole('button', { name: 'Cancel' }).click();
  await box.waitFor({ state: 'detached' });
  await until('the prompt to be over for the back end', async () => (await call(page, 'app_exit_ack')).value === false);
  assert.deepEqual(await call(page, 'app_exit_cancel'), { value: false }, 'the cancel reached the back end');

  // Close, then Keep servers running: the program ends and leaves the server up.
  await close.click();
  await box.getByRole('button', { name: 'Keep servers running' }).click();
  const overlay = page.getByTestId('stopping-overlay');
  await overlay.waitFor();
  assert.equal(await exited, 0);
  // The tab outlives the program: it says so, and that the servers run on.
  await overlay.getByRole('heading', { name: 'Hostwarden has closed' }).waitFor();
  assert.equal(await overlay.locator('p').textContent(), 'Your servers keep running. Hostwarden reconnects to them the next time it starts. You can close this tab.');
  const pid = JSON.parse(readFileSync(join(data, 'instances', `${id}.runtime`), 'utf8')).pid;
  cleanups.push(async () => { try { process.kill(pid, 'SIGKILL'); } catch {} });
  process.kill(pid, 0);
  assert.deepEqual(reports, [], 'the release policy blocks nothing the page needs');
  await page.close();

  // Second launch: no gate, the server reattached; a failed render is caught, and Try again recovers.
  ({ child, url } = await startProgram(program, home));
  cleanups.push(() => stopProgram(child));
  exited = new Promise((done) => child.once('exit', (code) => done(code)));
  ({ page, reports } = await openPage(browser, url));
  await waitReady(page);
  assert.equal(await page.getByTestId('eula-gate').count(), 0, 'the acceptance is kept');
  await waitForRow(page, 'running');

  await page.route('**/ipc/instances_list', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[{"spec":null}]' }));
  const boundary = page.getByTestId('error-boundary');
  // A batch that changes the list refetches it: a stop of our own raises one.
  const stopAsked = Date.now();
  await call(page, 'instance_stop_in', { id, secs: 600, message: null, announce: false });
  await boundary.waitFor();
  assert.match(await boundary.textContent(), /Hostwarden ran into a problem/);
  await page.unroute('**/ipc/instances_list');
  await boundary.getByRole('button', { name: 'Try again' }).click();
  await waitForRow(page, 'running');
  const chip = page.locator('button.countdown-chip');
  const chipText = await chip.textContent();
  const elapsedSecs = Math.ceil((Date.now() - stopAsked) / 1000);
  const [, minutes, seconds] = chipText.match(/^Stopping in (\d+):([0-5]\d) · Cancel$/) ?? [];
  const left = Number(minutes) * 60 + Number(seconds);
  assert.ok(left <= 600 && left >= 600 - elapsedSecs - 1, `${chipText} (${elapsedSecs} s after the stop was asked for)`);
  await chip.click();
  await chip.waitFor({ state: 'detached' });

  // Close, then Save and close: the program ends and stops the server.
  await page.getByTestId('title-bar').getByRole('button', { name: 'Close' }).click();
  box = page.getByTestId('confirm-box');
  await box.getByRole('button', { name: 'Save and close' }).click();
  assert.equal(await exited, 0);
  const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
  await until('save and close to stop the server', () => !alive());
  assert.deepEqual(reports, []);
});
