// Starting the real program headless in a home of the test's own, and the browser that drives it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { waitMs } from './poll.mjs';

export const launchPattern = /http:\/\/127\.0\.0\.1:\d+\/#key=[0-9a-f]{64}/;

// NB: these tests may run as root. Without CAP_NET_ADMIN the program cannot change this machine's firewall (an
// instance start applies its rules), exactly as in an operator's unprivileged session. Only root may drop it
// (CAP_SETPCAP); any other user has not got it. firewalld takes changes from uid 0 whatever its capabilities, so
// the program's system bus points where none can be.
const setpriv = '/usr/bin/setpriv';
const unprivileged = (program, args) =>
  (process.getuid() === 0 && existsSync(setpriv) ? [setpriv, ['--bounding-set', '-net_admin', program, ...args]] : [program, args]);

// Chromium keeps its singleton socket under TMPDIR, and a socket path may not exceed 107 bytes: a test that points
// the program's TMPDIR into a deep folder of its own must not move the browser's there too. Read once, before
// any test changes it.
const browserTemp = tmpdir();
const browserEnv = (env = process.env) => ({ ...env, TMPDIR: browserTemp });

// Resolves with the running program and the one-time address it printed.
export function startProgram(program, home) {
  return new Promise((resolve, reject) => {
    const child = spawn(...unprivileged(program, ['--headless']), {
      env: {
        ...process.env,
        XDG_DATA_HOME: join(home, 'data'),
        DISPLAY: '',
        WAYLAND_DISPLAY: '',
        DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/proc/hostwarden-tests-no-system-bus',
      },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`no URL printed within ${waitMs} ms; output so far: ${output}`)), waitMs);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = output.match(launchPattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: match[0] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended early with status ${code}`));
    });
  });
}

// Ends the program as the operator's session would (SIGTERM) and waits for it.
export async function stopProgram(child) {
  if (!child || child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await ended;
}

// An Xvfb of our own, when the machine has one, so screenshots come from a browser with a real display: it picks
// a free display number (of the given screen size) and writes it to the pipe it is given. Answers the display, or
// null without Xvfb; `cleanups` gets the server's end.
async function startXvfb(cleanups, screen) {
  if (!existsSync('/usr/bin/Xvfb')) return null;
  const server = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  cleanups.push(async () => server.kill('SIGTERM'));
  const number = await new Promise((done) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(text.trim());
    });
    server.once('exit', () => done(null));
    server.once('error', () => done(null));
  });
  return number === null ? null : `:${number}`;
}

// A browser on an Xvfb display of its own (headless where there is no Xvfb); `cleanups` gets its close and the
// display's end.
export async function launchBrowserOnDisplay(cleanups, screen = '1280x800') {
  const display = await startXvfb(cleanups, screen);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: !display,
    env: browserEnv(display ? { ...process.env, DISPLAY: display } : process.env),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  cleanups.push(() => browser.close());
  return browser;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    env: browserEnv(),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page, or a context for pages, whose every wait, navigation and action has the one budget of poll.mjs in
// place of Playwright's 30 s.
export async function newPage(browser, options) {
  const page = await browser.newPage(options);
  page.setDefaultTimeout(waitMs);
  return page;
}

export async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(waitMs);
  return context;
}

// The program, a browser and one signed-in page on the program's address (good for one sign-in).
export async function openSession(program, home) {
  const { child, url } = await startProgram(program, home);
  let browser;
  try {
    browser = await launchBrowser();
    const page = await newPage(browser);
    await page.goto(url);
    await waitReady(page);
    return { child, url, browser, page };
  } catch (failure) {
    await closeSession({ child, browser });
    throw failure;
  }
}

export async function closeSession({ child, browser } = {}) {
  await browser?.close();
  await stopProgram(child);
}

// The page is up once it shows the agreement gate or the frame: either needs an answer through the bridge.
export async function waitReady(page) {
  await page.locator('[data-testid="eula-gate"], [data-testid="app-shell"]').first().waitFor();
}

// Accepts the agreement when the gate asks for it, and waits for the frame.
export async function acceptEula(page) {
  await waitReady(page);
  const gate = page.getByTestId('eula-gate');
  if (await gate.isVisible()) await gate.getByRole('button', { name: 'Accept' }).click();
  await page.getByTestId('app-shell').waitFor();
}

/** Opens the server page's tab whose label starts with `label` and waits until it is the selected one. */
export async function openTab(page, label) {
  await page.getByRole('tab', { name: new RegExp(`^${label}`) }).click();
  await page.getByRole('tab', { name: new RegExp(`^${label}`), selected: true }).waitFor();
}
