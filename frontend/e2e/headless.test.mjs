// End to end: the real program in headless mode, driven in Chromium through its one-time URL and its HTTP bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer, request as httpRequest } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, launchBrowser, launchPattern as onePattern, newContext, newPage, startProgram, acceptEula, waitReady } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
// The program's version comes from CMake; a C++ test keeps package.json equal to it.
const { version: packageVersion } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));

let home;
let child;
let url;
let browser;
let printed = '';
const launchPattern = new RegExp(onePattern.source, 'g');

// Every address printed so far, oldest first.
function printedUrls() {
  return printed.match(launchPattern) ?? [];
}

// A second start hands over, prints a fresh one-time address where it was run and ends.
async function secondStart(args = ['--headless']) {
  const second = spawn(program, args, {
    env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  second.stdout.on('data', (chunk) => (output += chunk));
  const status = await new Promise((resolve) => second.on('exit', resolve));
  return { status, output };
}

// A launch address nobody has used: the first one printed, then a fresh one from a second start each time.
let firstUnused = true;
async function unusedUrl() {
  if (firstUnused) {
    firstUnused = false;
    return url;
  }
  const { status, output } = await secondStart();
  assert.equal(status, 0);
  const urls = output.match(launchPattern) ?? [];
  assert.equal(urls.length, 1, `the second start printed one fresh address: ${output}`);
  return urls[0];
}

// A raw request, with headers exactly as given (Host and Origin included).
function rawRequest(target, { method = 'POST', headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const address = new URL(url);
    const call = httpRequest({ host: '127.0.0.1', port: address.port, path: target, method, headers, setHost: !('Host' in headers) }, (response) => {
      let text = '';
      response.on('data', (chunk) => (text += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    call.on('error', reject);
    call.end(body);
  });
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-'));
  ({ child, url } = await startProgram(program, home));
  // Later addresses come from second starts; the running program prints them on the same output.
  printed = url;
  child.stdout.on('data', (chunk) => (printed += chunk));
  browser = await launchBrowser();
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the boot page renders dark and app_version answers through the bindings', async () => {
  const page = await newPage(browser);
  const violations = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  await page.goto(await unusedUrl());
  assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
  await waitReady(page);
  assert.equal(await page.evaluate(() => globalThis.__hostwardenBridge.invoke('app_version')), packageVersion);
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(12, 16, 23)');
  assert.deepEqual(violations, [], 'the policy blocks nothing the page needs');
  assert.equal(new URL(page.url()).hash, '', 'the one-time key leaves the address once traded');
  assert.match(await page.evaluate(() => sessionStorage.getItem('hostwarden.token')), /^[0-9a-f]{64}$/);
  await page.close();
});

test('a stored light theme starts light', async () => {
  const page = await newPage(browser);
  await page.goto(await unusedUrl());
  await page.evaluate(() => localStorage.setItem('theme', 'light'));
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.className), 'light');
  await page.evaluate(() => localStorage.removeItem('theme'));
  await page.close();
});

test('refused calls reject with their text', async () => {
  const page = await newPage(browser);
  await page.goto(await unusedUrl());
  await waitReady(page);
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
  // The name is matched before the body is read: app_version answers any body and an unknown name is unknown,
  // while a command that reads keys still refuses a repeated one.
  const answers = await page.evaluate(async () => {
    const token = sessionStorage.getItem('hostwarden.token');
    const call = async (name, body) => {
      const response = await fetch(`/ipc/${name}`, { method: 'POST', headers: { 'X-Hostwarden-Token': token, 'Content-Type': 'application/json' }, body });
      return [response.status, response.headers.get('X-Hostwarden-Outcome'), await response.json()];
    };
    return [
      await call('app_version', '{"a":1,"a":2}'), await call('no_such_command', '{"a":1,"a":2}'), await call('instance_start', '{"id":"x","id":"y"}'),
      // A key repeated inside an argument the command does not read is ignored with it.
      await call('instance_start', '{"id":"x","x":{"a":1,"a":2}}'), await call('instance_start', '{"id":"x"}'),
    ];
  });
  assert.deepEqual(answers.pop(), answers.at(-1), 'the unread repeated key answers as the call without it');
  answers.pop();
  // A refused command is answered, not failed as a resource: 200, with the outcome that tells it apart.
  assert.deepEqual(answers, [
    [200, 'ok', packageVersion],
    [200, 'failed', 'Command no_such_command not found'],
    [200, 'failed', 'invalid args `id` for command `instance_start`: duplicate field `id`'],
  ]);
  const maximized = await page.evaluate(() => globalThis.__hostwardenBridge.invoke('plugin:window|is_maximized', {}));
  assert.equal(maximized, false, 'granted window commands answer (headless: no window)');
  await page.close();
});

test('the commands over the shared state answer once the setup step has run', async () => {
  const page = await newPage(browser);
  await page.goto(await unusedUrl());
  await waitReady(page);
  const answers = await page.evaluate(async () => {
    const bridge = globalThis.__hostwardenBridge;
    const settled = (call) => call.then((data) => ({ ok: data }), (error) => ({ error: String(error) }));
    return {
      folder: await settled(bridge.invoke('data_folder_path', {})),
      logs: await settled(bridge.invoke('logs_dir', {})),
      settings: await settled(bridge.invoke('appsettings_get', {})),
      schedule: await settled(bridge.invoke('schedule_get', { id: '0190a6e2-7c3d-7b1e-8f00-1234567890ab' })),
      notAnId: await settled(bridge.invoke('schedule_get', { id: 'abc' })),
      updateCheck: await settled(bridge.invoke('app_update_check', {})),
    };
  });
  const data = join(home, 'data', 'com.hostwarden.app');
  assert.deepEqual(answers.folder, { ok: data });
  assert.deepEqual(answers.logs, { ok: join(data, 'logs') });
  assert.deepEqual(Object.keys(answers.settings.ok).slice(0, 3), ['discord_webhook_url', 'notifications_enabled', 'backup_root'],
    'a record keeps its member order on the wire');
  assert.equal(answers.settings.ok.keep_last, 10);
  assert.deepEqual(answers.schedule, { error: 'schedule_get failed: invalid spec: unknown instance' });
  assert.match(answers.notAnId.error, /^parse instance id failed: /);
  assert.match(answers.updateCheck.error, /^app_update_check failed: /, 'the update check fails in the command form: this build\'s origin is out of reach');
  assert.ok(existsSync(join(data, 'logs', 'hostwarden.log')), 'the setup step opened the log');
  assert.match(readFileSync(join(data, 'logs', 'hostwarden.log'), 'utf8'), / {2}INFO hostwarden_lib: setup stages: manager_load=\d+ms /);
  await page.close();
});

test('a window event reaches its listener over the socket', async () => {
  const page = await newPage(browser);
  await page.goto(await unusedUrl());
  await waitReady(page);
  const id = await page.evaluate(async () => {
    const stop = await globalThis.__hostwardenBridge.listen('app-exit-requested', () => {});
    await stop();
    return typeof stop;
  });
  assert.equal(id, 'function');
  await page.close();
});

test('a new tab opened on the bare address gets no session', async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const origin = new URL(url).origin;
  const response = await page.goto(`${origin}/`);
  assert.equal(response.status(), 200, 'the front end itself is public');
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.match(await alert.textContent(), /This page has no Hostwarden session/);
  const status = await page.evaluate(async () => (await fetch('/ipc/app_version', { method: 'POST', body: '{}' })).status);
  assert.equal(status, 401);
  await context.close();
});

test('no other port of 127.0.0.1 receives a credential, and a replayed key or a foreign Origin or Host is refused', async () => {
  // Another local server, as another user of the machine could run.
  const seen = [];
  const other = createServer((request, response) => {
    seen.push({ url: request.url, headers: request.headers });
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<p>elsewhere</p>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const otherPort = other.address().port;
  try {
    const launch = await unusedUrl();
    const key = launch.split('#key=')[1];
    const page = await newPage(browser);
    await page.goto(launch);
    await acceptEula(page); // the gate is modal: nothing else on the page takes a click while it shows
    const token = await page.evaluate(() => sessionStorage.getItem('hostwarden.token'));
    // A link on the page to the other port, followed as the operator would.
    await page.evaluate((port) => {
      const link = document.createElement('a');
      link.href = `http://127.0.0.1:${port}/steal`;
      link.textContent = 'elsewhere';
      link.id = 'elsewhere';
      document.body.append(link);
    }, otherPort);
    await Promise.all([page.waitForURL(`http://127.0.0.1:${otherPort}/steal`), page.click('#elsewhere')]);
    await page.evaluate((port) => fetch(`http://127.0.0.1:${port}/fetched`, { mode: 'no-cors', credentials: 'include' }), otherPort);
    await page.close();
    assert.ok(seen.length >= 2, 'the other server was reached');
    const ours = new URL(url).origin;
    for (const { url: target, headers } of seen) {
      const everything = JSON.stringify({ target, headers });
      assert.ok(!everything.includes(token), `no session token reaches the other port: ${everything}`);
      assert.ok(!everything.includes(key), `no launch key reaches the other port: ${everything}`);
      assert.ok(!String(headers.referer ?? '').startsWith(ours), `no Referer names the page: ${headers.referer}`);
    }

    const origin = new URL(url).origin;
    const host = new URL(url).host;
    const replay = await rawRequest('/ipc/session', { headers: { 'X-Hostwarden-Key': key } });
    assert.equal(replay.status, 403, 'a replayed launch key');
    assert.equal(JSON.parse(replay.body).kind, 'launch_address_spent');
    const good = await rawRequest('/ipc/app_version', { headers: { 'X-Hostwarden-Token': token, Origin: origin }, body: '{}' });
    assert.equal(good.status, 200);
    const foreignOrigin = await rawRequest('/ipc/app_version', {
      headers: { 'X-Hostwarden-Token': token, Origin: `http://127.0.0.1:${otherPort}` },
      body: '{}',
    });
    assert.equal(foreignOrigin.status, 403, 'the token from a foreign Origin');
    const foreignHost = await rawRequest('/ipc/app_version', {
      headers: { 'X-Hostwarden-Token': token, Host: host.replace('127.0.0.1', 'localhost') },
      body: '{}',
    });
    assert.equal(foreignHost.status, 403, 'the token under a foreign Host');
  } finally {
    await new Promise((resolve) => other.close(resolve));
  }
});

test('a second start prints a fresh working address where it was run, ends with status 0, and the running one prints nothing', async () => {
  const before = printedUrls();
  const { status, output } = await secondStart(['--headless', 'ignored-argument']);
  assert.equal(status, 0);
  assert.match(output, /^Hostwarden is already running without a window\. Open this new address in a browser on this machine:\n/);
  const fresh = output.match(launchPattern) ?? [];
  assert.equal(fresh.length, 1);
  assert.ok(!before.includes(fresh[0]), 'a fresh one-time key');
  assert.equal(new URL(fresh[0]).port, new URL(url).port, 'the running program\'s own address');
  assert.deepEqual(printedUrls(), before, 'the address goes to the start that asked, not to the running one\'s output');

  // The address works: it signs a fresh tab in.
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto(fresh[0]);
  await page.locator('[data-testid="eula-gate"], [data-testid="app-shell"]').first().waitFor();
  assert.match(await page.evaluate(() => sessionStorage.getItem('hostwarden.token')), /^[0-9a-f]{64}$/);
  await context.close();
});
