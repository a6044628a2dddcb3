// End to end: the page and its launch address in the real headless program. A second tab on an address already
// used says so with the shell's sentence and what to do, instead of the agreement gate and a reconnect toast; a
// new address opened in that tab signs it in without a reload; a tab whose session the program no longer knows
// (it was started again) says so too, and a new address signs it in. A refused command is an answer, not a
// failed resource in the console.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { acceptEula, launchBrowser, launchPattern, newContext, startProgram, stopProgram } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
const spentText = 'This launch address was already used or is no longer valid. Start Hostwarden again to get a new address.';
const noSessionText = 'This page has no Hostwarden session. Open the address Hostwarden printed, or start Hostwarden again for a new one.';
const whatToDo = 'Run Hostwarden again on this machine: it prints a new address where you run it. Open that address in this tab. Your servers keep running.';

let home;
let child;
let browser;
let printed = '';

// Starts the program over the test's home and collects every address it prints.
async function start() {
  const started = await startProgram(program, home);
  child = started.child;
  printed = started.url;
  child.stdout.on('data', (chunk) => (printed += chunk));
  return started.url;
}

function printedUrls() {
  return printed.match(new RegExp(launchPattern.source, 'g')) ?? [];
}

// A second start hands over, prints a fresh address where it was run, as an operator sees it, and ends.
async function freshUrl() {
  const second = spawn(program, ['--headless'], {
    env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  second.stdout.on('data', (chunk) => (output += chunk));
  assert.equal(await new Promise((resolve) => second.on('exit', resolve)), 0);
  const url = output.match(launchPattern)?.[0];
  assert.ok(url, `the second start printed an address: ${output}`);
  return url;
}

// Opens the address in the tab as the address bar does: only the fragment differs, so the document stays.
async function openInSameTab(page, url) {
  await page.evaluate((target) => {
    globalThis.__sameDocument = true;
    location.href = target;
  }, url);
}

// The page that stands in for the frame when the shell gives no session: its sentence and what to do, and none of
// the frame's parts (no gate, and no toaster, so no reconnect toast can show).
async function assertNoSessionPage(page, sentence) {
  const panel = page.getByTestId('no-session');
  await panel.waitFor();
  assert.equal(await panel.getByRole('alert').textContent(), sentence);
  assert.match(await panel.textContent(), new RegExp(whatToDo.replace(/[.]/g, '\\.')));
  assert.equal(await page.getByTestId('eula-gate').count(), 0, 'no agreement gate');
  assert.equal(await page.locator('[data-sonner-toaster], section[aria-label^="Notifications"]').count(), 0, 'no toaster, so no toast');
  assert.equal(await page.getByText('Restart Hostwarden').count(), 0);
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-launch-e2e-'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopProgram(child);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a spent address in a second tab says so, and a new address opened there signs it in without a reload', async () => {
  const url = await start();
  const context = await newContext(browser);
  const first = await context.newPage();
  await first.goto(url);
  await acceptEula(first);

  // A refused command is the command's answer: it rejects with its text and logs no failed resource.
  const consoleErrors = [];
  first.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  const refused = await first.evaluate(() =>
    globalThis.__hostwardenBridge.invoke('schedule_get', { id: '0190a6e2-7c3d-7b1e-8f00-1234567890ab' }).then(() => 'resolved', (error) => String(error)));
  assert.equal(refused, 'schedule_get failed: invalid spec: unknown instance');
  assert.deepEqual(consoleErrors, [], 'a refused command is no console error');

  const second = await context.newPage();
  await second.goto(url);
  await assertNoSessionPage(second, spentText);
  assert.equal(await second.getByTestId('no-session').getAttribute('data-kind'), 'launch_address_spent');

  await openInSameTab(second, await freshUrl());
  await second.getByTestId('app-shell').waitFor();
  assert.equal(await second.evaluate(() => globalThis.__sameDocument), true, 'signed in without a reload');
  assert.equal(new URL(second.url()).hash, '', 'the key left the address');
  assert.match(await second.evaluate(() => sessionStorage.getItem('hostwarden.token')), /^[0-9a-f]{64}$/);
  assert.equal(await second.getByTestId('eula-gate').count(), 0, 'the accepted agreement stays accepted');
  await context.close();
});

test('a tab whose session the program no longer knows says so, and a new address signs it in', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(await freshUrl());
  await page.getByTestId('app-shell').waitFor();

  // Started again on the same folders: the same port (the page's origin), but none of the old sessions.
  await stopProgram(child);
  await start();
  // The page's next call (a refetch on focus, the stream's renewal) is refused: the page says why.
  const answer = await page.evaluate(() => globalThis.__hostwardenBridge.invoke('app_version').then(() => 'resolved', (error) => error.message));
  assert.equal(answer, noSessionText);
  await assertNoSessionPage(page, noSessionText);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('hostwarden.token')), null, 'the dead token is dropped');

  await openInSameTab(page, printedUrls().at(-1));
  await page.getByTestId('app-shell').waitFor();
  assert.equal(await page.evaluate(() => globalThis.__sameDocument), true, 'signed in without a reload');
  await context.close();
});
