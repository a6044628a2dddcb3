// The smoke check of a built program, as a new user meets it: started headless with folders of its own, it prints
// its address; the key is traded for a session; two commands answer; SIGTERM ends it with status 0; started again
// on the same folders, Chromium loads its page without a console error, and SIGTERM ends it with status 0.
//   node frontend/scripts/smoke.mjs PROGRAM        (scripts/smoke.sh PROGRAM)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const program = process.argv[2];
if (!program) {
  console.error('usage: node frontend/scripts/smoke.mjs PROGRAM');
  process.exit(2);
}

// What a user sees: the address within 5 s of the start, and the end within 5 s of SIGTERM.
const addressBudgetMs = 5_000;
const exitBudgetMs = 5_000;
const launchPattern = /http:\/\/127\.0\.0\.1:(\d+)\/#key=([0-9a-f]{64})/;

const home = mkdtempSync(join(tmpdir(), 'hostwarden-smoke-'));
let child;
let browser;

function step(text) {
  console.log(`smoke: ${text}`);
}

function fail(text) {
  throw new Error(text);
}

function startProgram() {
  return new Promise((resolve, reject) => {
    const folders = {
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: '',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    };
    const started = Date.now();
    child = spawn(program, ['--headless'], { env: { ...process.env, ...folders }, stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`the program printed no address within ${addressBudgetMs} ms; it printed: ${output}`)), addressBudgetMs);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = output.match(launchPattern);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[0], port: Number(match[1]), key: match[2], ms: Date.now() - started });
      }
    });
    child.once('error', (error) => reject(new Error(`the program could not be started: ${error.message}`)));
    child.once('exit', (code, signal) => reject(new Error(`the program ended before printing its address (status ${code}, signal ${signal})`)));
  });
}

async function call(base, token, command, args = {}) {
  const answer = await fetch(`${base}/ipc/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Hostwarden-Token': token },
    body: JSON.stringify(args),
  });
  const text = await answer.text();
  // A refused command is answered 200 as well, with the outcome "failed".
  if (answer.status !== 200 || answer.headers.get('X-Hostwarden-Outcome') !== 'ok') fail(`${command} answered ${answer.status}: ${text}`);
  return JSON.parse(text);
}

function stopProgram() {
  return new Promise((resolve, reject) => {
    if (child.exitCode !== null || child.signalCode !== null) return reject(new Error(`the program had already ended (status ${child.exitCode})`));
    const timer = setTimeout(() => reject(new Error(`the program did not end within ${exitBudgetMs} ms of SIGTERM`)), exitBudgetMs);
    child.removeAllListeners('exit');
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`the program ended with status ${code} (signal ${signal}) after SIGTERM`));
    });
    child.kill('SIGTERM');
  });
}

async function smoke() {
  const { port, key, ms } = await startProgram();
  step(`address printed after ${ms} ms`);
  const base = `http://127.0.0.1:${port}`;

  const traded = await fetch(`${base}/ipc/session`, { method: 'POST', headers: { 'X-Hostwarden-Key': key } });
  if (traded.status !== 200) fail(`the key trade answered ${traded.status}: ${await traded.text()}`);
  const { token } = await traded.json();
  if (typeof token !== 'string' || token.length === 0) fail('the key trade answered no session token');
  step('key traded for a session');

  const version = await call(base, token, 'app_version');
  const instances = await call(base, token, 'instances_list');
  if (!Array.isArray(instances)) fail(`instances_list answered ${JSON.stringify(instances)}, not a list`);
  step(`app_version ${JSON.stringify(version)}, instances_list with ${instances.length} entries`);

  // The printed key is good for one trade, and the page trades it itself: the browser gets a second run's address.
  await stopProgram();
  step('first run ended with status 0 after SIGTERM');

  const second = await startProgram();
  step(`second run printed its address after ${second.ms} ms`);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    env: { ...process.env, TMPDIR: tmpdir() },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(second.url);
  // The page is up once it shows the agreement gate or the frame: either needs an answer through the bridge.
  await page.locator('[data-testid="eula-gate"], [data-testid="app-shell"]').first().waitFor({ timeout: 120_000 });
  await browser.close();
  browser = undefined;
  if (problems.length > 0) fail(`the page logged errors:\n  ${problems.join('\n  ')}`);
  step('Chromium loaded the page with no console error');

  await stopProgram();
  step('second run ended with status 0 after SIGTERM');
}

try {
  await smoke();
  console.log('smoke: passed');
} catch (failure) {
  console.error(`smoke: FAILED: ${failure.message}`);
  process.exitCode = 1;
} finally {
  await browser?.close().catch(() => {});
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
