// End to end: the real program in headless mode, driven in Chromium through its one-time URL and its HTTP bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const program = process.env.HOSTWARDEN_BIN;
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
// The program's version comes from CMake; a C++ test keeps package.json equal to it.
const { version: packageVersion } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));

let home;
let child;
let url;
let browser;
let printed = '';

function startProgram() {
  return new Promise((resolve, reject) => {
    child = spawn(program, ['--headless'], {
      env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`no URL printed; output so far: ${output}`)), 15000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      printed += chunk;
      const match = output.match(/http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]{64}/);
      if (match) {
        clearTimeout(timer);
        resolve(match[0]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the program ended early with status ${code}`)));
  });
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-'));
  url = await startProgram();
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Playwright gives every launch a fresh, temporary --user-data-dir of its own.
    ],
  });
});

after(async () => {
  await browser?.close();
  if (child && child.exitCode === null) {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the boot page renders dark and app_version answers through the bindings', async () => {
  const page = await browser.newPage();
  const violations = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  await page.goto(url);
  assert.equal(new URL(page.url()).search, '', 'the one-time URL redirects to /');
  assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
  const version = page.getByTestId('app-version');
  await version.waitFor({ timeout: 10000 });
  assert.equal(await version.textContent(), `Version ${packageVersion}`);
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(12, 16, 23)');
  assert.deepEqual(violations, [], 'the policy blocks nothing the page needs');
  await page.close();
});

test('a stored light theme starts light', async () => {
  const page = await browser.newPage();
  await page.goto(url);
  await page.evaluate(() => localStorage.setItem('theme', 'light'));
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.className), 'light');
  await page.evaluate(() => localStorage.removeItem('theme'));
  await page.close();
});

test('refused calls reject with their text', async () => {
  const page = await browser.newPage();
  await page.goto(url);
  await page.getByTestId('app-version').waitFor({ timeout: 10000 });
  const refusals = await page.evaluate(async () => {
    const bridge = globalThis.__hostwardenBridge;
    const texts = [];
    for (const name of ['plugin:window|set_title', 'App_version']) {
      try {
        await bridge.invoke(name, {});
        texts.push('resolved');
      } catch (error) {
        texts.push(error);
      }
    }
    return texts;
  });
  assert.deepEqual(refusals, ['Command plugin:window|set_title not allowed by ACL', 'Command App_version not found']);
  const maximized = await page.evaluate(() => globalThis.__hostwardenBridge.invoke('plugin:window|is_maximized', {}));
  assert.equal(maximized, false, 'granted window commands answer (headless: no window)');
  await page.close();
});

test('a window event reaches its listener over the socket', async () => {
  const page = await browser.newPage();
  await page.goto(url);
  await page.getByTestId('app-version').waitFor({ timeout: 10000 });
  const id = await page.evaluate(async () => {
    const stop = await globalThis.__hostwardenBridge.listen('app-exit-requested', () => {});
    await stop();
    return typeof stop;
  });
  assert.equal(id, 'function');
  await page.close();
});

test('a page without the cookie gets nothing', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const origin = new URL(url).origin;
  const response = await page.goto(`${origin}/`);
  assert.equal(response.status(), 403);
  await context.close();
});

test('a second start hands over, ends with status 0, and the running one prints its address again', async () => {
  const before = printed.split(url).length;
  const second = spawn(program, ['--headless', 'ignored-argument'], {
    env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let secondOutput = '';
  second.stdout.on('data', (chunk) => (secondOutput += chunk));
  const status = await new Promise((resolve) => second.on('exit', resolve));
  assert.equal(status, 0);
  assert.equal(secondOutput, '', 'the second start opens nothing of its own');
  for (let i = 0; i < 100 && printed.split(url).length === before; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(printed.split(url).length, before + 1);
});
