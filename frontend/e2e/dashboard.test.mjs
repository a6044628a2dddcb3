// End to end: the dashboard in the real headless program. A stopped server started from its card, a server
// created from the dialog that installs (through a fake SteamCMD) with its progress on its card and then runs,
// the create's refusal in the dialog's alert, an import with its report and its refusal. Screenshots of the
// dashboard with a running, an installing and a stopped server, dark and light, are kept.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { acceptEula, launchBrowserOnDisplay, newPage, startProgram, stopProgram } from './launch.mjs';
import { fakeServerOf, fakeSteamcmdOf, layOutInstalledServer, placeFakeSteamcmd, portBase, write } from './files.mjs';
import { until } from './poll.mjs';
import { seriousViolations } from './axe.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const fakeSteamcmd = fakeSteamcmdOf(program);
const artefacts = process.env.HOSTWARDEN_ARTEFACTS ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artefacts');
const cleanups = [];

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

const base = portBase('dashboard');

// One installed server with the fake game server, as a profile the program loads at start.
function installedServer(home, data, id, name, ports) {
  const install = join(home, name.toLowerCase());
  const password = `e2e-${name}-password`;
  layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest });
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8, name, ports,
    public_lobby: false, rss_restart_mb: null, schedule: [], slug: name.toLowerCase(), update_policy: { announce_secs: 300, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
}

function makeHome() {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  assert.ok(existsSync(fakeSteamcmd), `the fake SteamCMD must be built (looked for ${fakeSteamcmd})`);
  const home = mkdtempSync(join(tmpdir(), 'hostwarden-dashboard-e2e-'));
  cleanups.push(async () => rmSync(home, { recursive: true, force: true }));
  const data = join(home, 'data', 'com.hostwarden.app');
  installedServer(home, data, '0190a6e2-7c3d-7b1e-8f00-00000000d001', 'Alpha', { game: base, query: base + 1, rest: base + 2 });
  installedServer(home, data, '0190a6e2-7c3d-7b1e-8f00-00000000d002', 'Bravo', { game: base + 3, query: base + 4, rest: base + 5 });
  // SteamCMD as the program would have installed it, with the fake in its place; its installs wait half done
  // until the test makes `release`, so that the dashboard shows one under way for as long as the test looks.
  const release = join(home, 'release-download');
  placeFakeSteamcmd(data, fakeSteamcmd, `server_binary=${fakeServer}\ndownload_hold_file=${release}\n`);
  return { home, data, release };
}

const call = (page, name, args = {}) =>
  page.evaluate(([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })), [name, args]);

const card = (page, name) => page.getByTestId('server-card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) });
const waitForCard = (page, name, state) => page.locator(`[data-testid="server-card"][data-state="${state}"]`).filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) }).waitFor();

async function setTheme(page, theme) {
  await page.evaluate((theme) => {
    localStorage.setItem('theme', theme);
    dispatchEvent(new StorageEvent('storage', { key: 'theme', newValue: theme }));
  }, theme);
  await page.waitForFunction((theme) => document.documentElement.classList.contains(theme), theme);
}

test('the dashboard: start from a card, create and install from the dialog, import with its report, refusals verbatim', async () => {
  const { home, release } = makeHome();
  const browser = await launchBrowserOnDisplay(cleanups);
  const { child, url } = await startProgram(program, home);
  cleanups.push(() => stopProgram(child));
  const page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await acceptEula(page);
  const dashboard = page.getByTestId('dashboard');
  await waitForCard(page, 'Alpha', 'stopped');
  await waitForCard(page, 'Bravo', 'stopped');
  assert.equal(await dashboard.locator('.page-header .muted').textContent(), '0 running · 0 players on · 0 updates waiting');

  // Bravo starts from its card.
  await card(page, 'Bravo').getByRole('button', { name: 'Start', exact: true }).click();
  await waitForCard(page, 'Bravo', 'running');

  // A create from the dialog, its ports pinned: the card shows the install's live progress.
  await dashboard.getByRole('button', { name: 'New server' }).click();
  const create = page.getByTestId('create-dialog');
  await create.getByLabel('Name').fill('Charlie');
  const root = join(home, 'servers');
  await create.getByLabel('Install root').fill(root);
  await create.getByRole('button', { name: 'Advanced' }).click();
  await create.getByLabel('Game port').fill(String(base + 6));
  await create.getByLabel('Query port').fill(String(base + 7));
  await create.getByLabel('REST port').fill(String(base + 8));
  await create.getByRole('button', { name: 'Create' }).click();
  await create.waitFor({ state: 'detached' });
  await card(page, 'Charlie').getByTestId('progress-line').waitFor();
  assert.match(await card(page, 'Charlie').getByTestId('progress-line').textContent(), /%/);
  // The bar is determinate while SteamCMD reports percentages: a progress bar with a value, no sweep.
  const bar = card(page, 'Charlie').getByRole('progressbar');
  await bar.waitFor();
  await until('the bar to move past 0 %', async () => Number(await bar.getAttribute('aria-valuenow')) > 0, { everyMs: 50 });
  assert.equal(await card(page, 'Charlie').locator('.card-bar-sweep').count(), 0, 'no indeterminate sweep beside the determinate bar');
  assert.equal(await bar.getAttribute('aria-label'), 'Install progress');
  assert.deepEqual(await seriousViolations(page), [], 'axe-core on the dashboard with an install under way');
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, 'dashboard-install-progress.png') });

  mkdirSync(artefacts, { recursive: true });
  await setTheme(page, 'dark');
  await page.screenshot({ path: join(artefacts, 'dashboard-dark.png') });
  await setTheme(page, 'light');
  await page.screenshot({ path: join(artefacts, 'dashboard-light.png') });
  await setTheme(page, 'dark');

  // The same ports again: the back end's refusal, word for word, in the dialog's alert; the dialog stays.
  const refused = await call(page, 'instance_create',
    { req: { name: 'Delta', install_root: root, max_players: 8, public_lobby: false, ports: { game: base + 6, query: base + 7, rest: base + 8 } } });
  assert.ok(refused.error);
  await dashboard.getByRole('button', { name: 'New server' }).click();
  await create.getByLabel('Name').fill('Delta');
  await create.getByLabel('Install root').fill(root);
  await create.getByRole('button', { name: 'Advanced' }).click();
  await create.getByLabel('Game port').fill(String(base + 6));
  await create.getByLabel('Query port').fill(String(base + 7));
  await create.getByLabel('REST port').fill(String(base + 8));
  await create.getByRole('button', { name: 'Create' }).click();
  const alert = create.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.locator('.alert-title').textContent(), 'Could not create the server');
  assert.equal(await alert.locator('div').nth(1).textContent(), refused.error);
  await create.getByRole('button', { name: 'Close' }).click();

  // Charlie's install ends once the test lets it, and it runs.
  writeFileSync(release, '');
  await waitForCard(page, 'Charlie', 'stopped');
  await card(page, 'Charlie').getByRole('button', { name: 'Start', exact: true }).click();
  await waitForCard(page, 'Charlie', 'running');

  // An import adopts an install in place and reports what it forced; a second import of it is refused.
  const install = join(home, 'imports', 'echo');
  write(join(install, 'PalServer.sh'), '#!/bin/sh\n');
  write(join(install, 'DefaultPalWorldSettings.ini'),
    '[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName="Default Palworld Server",AdminPassword="",PublicPort=8211)\n');
  await dashboard.getByRole('button', { name: 'Import', exact: true }).click();
  const importer = page.getByTestId('import-dialog');
  await importer.getByLabel('Install path').fill(install);
  await importer.getByRole('button', { name: 'Import', exact: true }).click();
  const report = importer.getByTestId('import-report');
  await report.waitFor();
  assert.equal(await report.locator('.dialog-title').textContent(), '“echo” imported');
  assert.equal(await report.locator('.dialog-body').textContent(), 'Adopted 0 settings from the existing install.');
  assert.match(await report.locator('.alert-warning li').first().textContent(), /^no PalWorldSettings\.ini found at /);
  assert.match(await report.locator('.mono').textContent(), /AdminPassword/);
  await report.getByRole('button', { name: 'Done' }).click();
  await waitForCard(page, 'echo', 'stopped');

  await dashboard.getByRole('button', { name: 'Import', exact: true }).click();
  assert.equal(await importer.getByText('Step 1 of 2').count(), 1);
  await importer.getByLabel('Install path').fill(install);
  await importer.getByRole('button', { name: 'Import', exact: true }).click();
  const importAlert = importer.getByRole('alert');
  await importAlert.waitFor();
  assert.match(await importAlert.locator('div').nth(1).textContent(), /^instance_import failed: invalid spec: .* is already managed as instance echo \(/);
});
