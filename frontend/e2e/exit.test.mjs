// End to end: every way out of the real program with a server the instance manager started from the fake game
// server. Keep running leaves the server up for the next launch to adopt, save and close stops it, and the
// session's end (SIGTERM) saves and shuts it down over its REST API before the program exits with status 0.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { fakeServerOf, layOutInstalledServer, portBase, portsPerFile, write } from './files.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const password = 'e2e-exit-password';
const homes = [];
const sessions = [];

after(async () => {
  for (const session of sessions) await closeSession(session).catch(() => {});
  for (const pid of alivePids) try { process.kill(pid, 'SIGKILL'); } catch {}
  if (!process.env.KEEP_E2E_HOME) for (const home of homes) rmSync(home, { recursive: true, force: true });
});
const alivePids = new Set();

// A home with one installed instance ("Alpha", whose fake server has the given faults) and one that is never
// started ("Beta"); each home its own ports (a server of the test before may still be ending).
function makeHome(faultsOf = '') {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  const home = mkdtempSync(join(tmpdir(), 'hostwarden-exit-e2e-'));
  homes.push(home);
  const faults = typeof faultsOf === 'function' ? faultsOf(home) : faultsOf;
  const data = join(home, 'data', 'com.hostwarden.app');
  assert.ok(homes.length * 6 <= portsPerFile, 'the homes have more ports than the file');
  const base = portBase('exit') + (homes.length - 1) * 6;
  const instances = [];
  for (const [index, name] of ['Alpha', 'Beta'].entries()) {
    const id = `0190a6e2-7c3d-7b1e-8f00-00000000e${index}01`;
    const install = join(home, name.toLowerCase());
    const ports = { game: base + index * 3, query: base + index * 3 + 1, rest: base + index * 3 + 2 };
    layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest, faults });
    const spec = {
      admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8,
      name, ports, public_lobby: false, rss_restart_mb: null,
      schedule: [], slug: name.toLowerCase(), update_policy: { announce_secs: 300, auto: false },
    };
    write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
    instances.push({ id, install });
  }
  return { home, data, alpha: instances[0], beta: instances[1] };
}

async function open(home) {
  const session = await openSession(program, home);
  sessions.push(session);
  const call = (name, args = {}) =>
    session.page.evaluate(
      ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })),
      [name, args],
    );
  const exited = new Promise((resolve) => session.child.once('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  return { ...session, call, exited };
}

async function stateOf(call, id) {
  const list = await call('instances_list');
  return JSON.stringify(list.value?.find((row) => row.spec.id === id)?.state ?? list);
}

async function waitUntilRunning(call, id) {
  let state;
  await until(() => `the server to come up (it is ${state})`, async () => /running/i.test((state = await stateOf(call, id))), { everyMs: 100 });
}

const serverLog = (instance) => {
  const path = join(instance.install, 'logs', 'server.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
};
const appLog = (home) => readFileSync(join(home, 'data', 'com.hostwarden.app', 'logs', 'hostwarden.log'), 'utf8');
const count = (text, needle) => text.split(needle).length - 1;
const recordedPid = (data, id) => JSON.parse(readFileSync(join(data, 'instances', `${id}.runtime`), 'utf8')).pid;
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

test('keep running leaves the server up for the next launch, and save and close then stops it', async () => {
  const { home, data, alpha } = makeHome();
  const first = await open(home);
  assert.deepEqual(await first.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(first.call, alpha.id);
  const pid = recordedPid(data, alpha.id);
  alivePids.add(pid);

  assert.deepEqual(await first.call('app_exit_ack'), { value: false }, 'no prompt is out');
  const kept = await first.call('app_close_keep_running');
  assert.ok(kept.value === true || kept.error, `keep running went ahead (${JSON.stringify(kept)})`);
  const gone = await first.exited;
  assert.equal(gone.code, 0);
  await first.browser.close();
  assert.ok(alive(pid), 'the server outlives the program');
  assert.equal(count(serverLog(alpha), 'World saved.'), 1, 'one save for the one live world');
  assert.match(appLog(home), /closing Hostwarden and leaving every server running; the next launch reattaches to them saved=1/);

  const second = await open(home);
  await waitUntilRunning(second.call, alpha.id);
  const closed = await second.call('app_shutdown');
  assert.ok(closed.value === true || closed.error, `save and close went ahead (${JSON.stringify(closed)})`);
  assert.equal((await second.exited).code, 0);
  await until('save and close to stop the server', () => !alive(pid));
  alivePids.delete(pid);
  // Both were normal exits: the cancellations that end the background tasks are no errors.
  assert.deepEqual(appLog(home).split('\n').filter((line) => /\bERROR\b/.test(line)), []);
});

test('the session end saves and shuts the server down over its REST API, then exits with 0', async () => {
  const { home, alpha } = makeHome();
  const session = await open(home);
  assert.deepEqual(await session.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(session.call, alpha.id);
  session.child.kill('SIGTERM');
  session.child.kill('SIGTERM'); // A second one is logged and ignored.
  assert.equal((await session.exited).code, 0);
  const log = serverLog(alpha);
  assert.ok(log.includes('World saved.'), log);
  assert.ok(log.includes('Host machine is shutting down. Saving and stopping now.'), log);
  assert.ok(log.includes('The server will shut down in 0 seconds.'), log);
  assert.match(appLog(home), /session-end drain finished inside the budget claimed=true flushed=1/);
});

test('a session end during save and close waits for it and flushes nothing itself', async () => {
  // The fake server holds every REST request while the hold file names it, so save and close is still stopping
  // when the session ends, however slow this machine is.
  const { home, data, alpha } = makeHome((home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  const hold = join(home, 'hold.pid');
  const session = await open(home);
  assert.deepEqual(await session.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(session.call, alpha.id);
  const pid = recordedPid(data, alpha.id);
  alivePids.add(pid);
  write(hold, String(pid));
  session.call('app_shutdown').catch(() => {});
  await until('save and close to begin stopping the server', async () => /stopping/i.test(await stateOf(session.call, alpha.id)));
  session.child.kill('SIGTERM');
  await until('the session end to be logged', () => /flushing every live world before it kills us/.test(appLog(home)));
  rmSync(hold); // The held stop goes on, and the program leaves once it is done.
  assert.equal((await session.exited).code, 0);
  alivePids.delete(pid);
  const log = appLog(home);
  assert.match(log, /flushing every live world before it kills us claimed=false budget_secs=20/);
  // It waits for the graceful stop (within its own budget) and sends nothing itself.
  assert.doesNotMatch(log, /session-end drain finished inside the budget claimed=(true|false) flushed=[1-9]/);
  assert.ok(!serverLog(alpha).includes('Host machine is shutting down.'), 'no session-end request reached the server');
  assert.ok(serverLog(alpha).includes('World saved.'), 'save and close saved the world');
});

test('a flush whose server hangs ends within the budget and a second', async () => {
  // The fake server answers no REST request from the moment the hold file names it (it reads the file at each
  // request): the server runs, then hangs before the session ends, however slow this machine is.
  const { home, data, alpha } = makeHome((home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  const session = await open(home);
  assert.deepEqual(await session.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(session.call, alpha.id);
  const pid = recordedPid(data, alpha.id);
  alivePids.add(pid);
  write(join(home, 'hold.pid'), String(pid));
  const sent = Date.now();
  session.child.kill('SIGTERM');
  const ended = await session.exited;
  assert.equal(ended.code, 0);
  console.log(`# the hanging flush ended the program ${ended.at - sent} ms after SIGTERM`);
  assert.ok(ended.at - sent < 21000 + 5000, `ended ${ended.at - sent} ms after SIGTERM`);
  assert.match(appLog(home), /the session-end flush ran out of budget/);
});

// Starts Alpha in the home and holds a backup of it inside its pre-backup save (the fake server answers no REST
// request while the hold file names it): the world operation is in flight, however slow this machine is, until
// the test lets it go.
async function holdABackup({ home, data, alpha }) {
  const hold = join(home, 'hold.pid');
  const log = () => appLog(home); // Each launch begins a fresh hostwarden.log (the last one becomes .old).
  const session = await open(home);
  assert.deepEqual(await session.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(session.call, alpha.id);
  const pid = recordedPid(data, alpha.id);
  alivePids.add(pid);
  write(hold, String(pid));
  session.call('backup_now', { id: alpha.id }).catch(() => {});
  await until('the backup to ask the server to save', () => /hot backup: asking the server to save first/.test(log()));
  return { hold, session, pid, log };
}

const archivesOf = (data, slug) => {
  const folder = join(data, 'backups', slug);
  return existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.zip')) : [];
};

test('save and close waits for a backup in flight before it stops anything, and reports one that outlasts the wait', async () => {
  const home = makeHome((home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  {
    const { hold, session, pid, log } = await holdABackup(home);
    session.call('app_shutdown').catch(() => {});
    await until('the exit to wait for the backup',
      () => /a world-mutating operation is in flight; waiting for it before stopping anything budget_secs=15/.test(log()));
    rmSync(hold); // The save answers, the backup archives and lets the install go, and only then do the stops begin.
    assert.equal((await session.exited).code, 0);
    await until('the server to stop', () => !alive(pid));
    alivePids.delete(pid);
    assert.equal(archivesOf(home.data, 'alpha').length, 1, 'the backup finished before the program left');
    assert.match(log(), /shutdown complete instances=2 clean=true interrupted_world_ops=0/);
    assert.doesNotMatch(log(), /still running when the app exited/);
    assert.doesNotMatch(log(), /still running at exit and has been abandoned/);
  }
  {
    const { hold, session, pid, log } = await holdABackup(home);
    session.call('app_shutdown').catch(() => {});
    await until('the wait for the backup to end', () => /still running at exit and has been abandoned; its staging directory is still on disk/.test(log()));
    rmSync(hold); // The stops go on as usual.
    assert.equal((await session.exited).code, 0);
    await until('the server to stop', () => !alive(pid));
    alivePids.delete(pid);
    assert.match(log(), new RegExp(`a restore, migration or WorldOption repair was still running when the app exited instance=${home.alpha.id}`));
    assert.match(log(), /shutdown complete instances=2 clean=true interrupted_world_ops=1/);
    const warned = log().indexOf('still running when the app exited');
    assert.ok(warned >= 0 && warned < log().indexOf('shutdown complete'), 'the warning comes before the total');
  }
});
