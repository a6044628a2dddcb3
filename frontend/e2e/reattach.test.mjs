// End to end: a server left running by "Keep servers running" and what the next launch makes of it. One that
// died while Hostwarden was closed is Stopped with the notice that says so, in a window opened after start-up;
// one that dies after the next launch adopted it is a crash on its card, and comes back.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { acceptEula, closeSession, launchBrowser, newPage, openSession, startProgram } from './launch.mjs';
import { fakeServerOf, layOutInstalledServer, portBase, write } from './files.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const password = 'e2e-reattach-password';
const homes = [];
const sessions = [];
const alivePids = new Set();

after(async () => {
  for (const session of sessions) await closeSession(session).catch(() => {});
  for (const pid of alivePids) try { process.kill(pid, 'SIGKILL'); } catch {}
  if (!process.env.KEEP_E2E_HOME) for (const home of homes) rmSync(home, { recursive: true, force: true });
});

// A home with one installed instance, "Alpha", on ports of its own.
function makeHome() {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  const home = mkdtempSync(join(tmpdir(), 'hostwarden-reattach-e2e-'));
  homes.push(home);
  const data = join(home, 'data', 'com.hostwarden.app');
  const base = portBase('reattach') + (homes.length - 1) * 3;
  const id = '0190a6e2-7c3d-7b1e-8f00-0000000ea001';
  const install = join(home, 'alpha');
  const ports = { game: base, query: base + 1, rest: base + 2 };
  layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest });
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8,
    name: 'Alpha', ports, public_lobby: false, rss_restart_mb: null,
    schedule: [], slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  return { home, data, id };
}

const bridgeCall = (page) => (name, args = {}) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })),
    [name, args],
  );

async function open(home) {
  const session = await openSession(program, home);
  sessions.push(session);
  const exited = new Promise((resolve) => session.child.once('exit', (code) => resolve(code)));
  return { ...session, call: bridgeCall(session.page), exited };
}

async function stateOf(call, id) {
  const list = await call('instances_list');
  return JSON.stringify(list.value?.find((row) => row.spec.id === id)?.state ?? list);
}

const recordedPid = (data, id) => JSON.parse(readFileSync(join(data, 'instances', `${id}.runtime`), 'utf8')).pid;
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const appLog = (data) => readFileSync(join(data, 'logs', 'hostwarden.log'), 'utf8');

// Starts Alpha, waits until it runs, and closes the program with "Keep servers running". Answers the server's pid.
async function startAndKeepRunning(home, data, id) {
  const first = await open(home);
  assert.deepEqual(await first.call('instance_start', { id }), { value: null });
  let state;
  await until(() => `the server to come up (it is ${state})`, async () => /running/i.test((state = await stateOf(first.call, id))), { everyMs: 100 });
  const pid = recordedPid(data, id);
  alivePids.add(pid);
  const kept = await first.call('app_close_keep_running');
  assert.ok(kept.value === true || kept.error, `keep running went ahead (${JSON.stringify(kept)})`);
  assert.equal(await first.exited, 0);
  await first.browser.close();
  assert.ok(alive(pid), 'the server outlives the program');
  return pid;
}

async function killServer(pid) {
  process.kill(pid, 'SIGKILL');
  await until(`server ${pid} to be gone`, () => !alive(pid));
  alivePids.delete(pid);
}

test('a server that died while Hostwarden was closed is Stopped, with the notice, in a window opened after start-up', async () => {
  const { home, data, id } = makeHome();
  const pid = await startAndKeepRunning(home, data, id);
  await killServer(pid);

  // The program finishes its start-up before any window exists; only then does the browser open it.
  const { child, url } = await startProgram(program, home);
  const session = { child };
  sessions.push(session);
  await until('the start-up to finish', () => /setup stages: /.test(appLog(data)));
  session.browser = await launchBrowser();
  const page = await newPage(session.browser);
  await page.goto(url);
  await acceptEula(page);

  const card = page.getByTestId('server-card');
  await card.getByTestId('state-pill').filter({ hasText: /^Stopped$/ }).waitFor();
  await card.click();
  const rail = page.getByLabel('Recent events');
  await rail.getByText(`PalServer (pid ${pid}) exited while Hostwarden was closed; not restarted because it may have been stopped on purpose.`).waitFor();
  assert.equal(await stateOf(bridgeCall(page), id), JSON.stringify({ state: 'stopped' }));
});

// NB: this journey needs supervision that notices the death of an adopted server; where the liveness of such a
// server cannot be read, it stays "Running" and this test fails at the wait for the crash.
test('a reattached server killed after the next launch shows the crash on its card, then the recovery', async () => {
  const { home, data, id } = makeHome();
  const pid = await startAndKeepRunning(home, data, id);

  const second = await open(home);
  await acceptEula(second.page);
  const card = second.page.getByTestId('server-card');
  const pill = card.getByTestId('state-pill');
  await pill.filter({ hasText: /^Running$/ }).waitFor();
  assert.match(appLog(data), /reconnecting to a server that outlived a previous run of Hostwarden/);

  await killServer(pid);
  await pill.filter({ hasText: /^Crashed \(attempt 1\)$/ }).waitFor();
  await card.getByText('Restart attempt 1').waitFor();
  await pill.filter({ hasText: /^Running$/ }).waitFor();
  const relaunched = recordedPid(data, id);
  assert.notEqual(relaunched, pid, 'the recovery is a new server process');
  alivePids.add(relaunched);
  assert.ok(alive(relaunched));
  assert.match(await stateOf(second.call, id), /running/);
});
