// What the end-to-end files on the ways out of the real program share: homes with a server the instance manager
// starts from the fake game server, sessions of the program in them, and what the tests read of their logs. The
// ways out are in files of their own (exit*.test.mjs), which Node runs side by side: most of each is the program's
// own budgets (a 15 s wait for a world operation, a 20 s flush) and its starts.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { fakeServerOf, layOutInstalledServer, portBase, portsPerFile, write } from './files.mjs';
import { until } from './poll.mjs';

export const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const password = 'e2e-exit-password';
const homes = [];
const sessions = [];

after(async () => {
  for (const session of sessions) await closeSession(session).catch(() => {});
  for (const pid of alivePids) try { process.kill(pid, 'SIGKILL'); } catch {}
  if (!process.env.KEEP_E2E_HOME) for (const home of homes) rmSync(home, { recursive: true, force: true });
});
export const alivePids = new Set();

// A home with one installed instance ("Alpha", whose fake server has the given faults) and one that is never
// started ("Beta"); each home its own ports from the block of the test file `file` (a server of the test before may
// still be ending).
export function makeHome(file, faultsOf = '') {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  const home = mkdtempSync(join(tmpdir(), 'hostwarden-exit-e2e-'));
  homes.push(home);
  const faults = typeof faultsOf === 'function' ? faultsOf(home) : faultsOf;
  const data = join(home, 'data', 'com.hostwarden.app');
  assert.ok(homes.length * 6 <= portsPerFile, 'the homes have more ports than the file');
  const base = portBase(file) + (homes.length - 1) * 6;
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

export async function open(home) {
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

export async function stateOf(call, id) {
  const list = await call('instances_list');
  return JSON.stringify(list.value?.find((row) => row.spec.id === id)?.state ?? list);
}

export async function waitUntilRunning(call, id) {
  let state;
  await until(() => `the server to come up (it is ${state})`, async () => /running/i.test((state = await stateOf(call, id))), { everyMs: 100 });
}

export const serverLog = (instance) => {
  const path = join(instance.install, 'logs', 'server.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
};
export const appLog = (home) => readFileSync(join(home, 'data', 'com.hostwarden.app', 'logs', 'hostwarden.log'), 'utf8');
export const count = (text, needle) => text.split(needle).length - 1;
export const recordedPid = (data, id) => JSON.parse(readFileSync(join(data, 'instances', `${id}.runtime`), 'utf8')).pid;
export const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// Opens a session in a home made with the hold fault (`hang_pid_file` naming `hold.pid`), starts Alpha and, once it
// runs, names it in the hold file: from then on its fake server answers no REST request until the test removes
// the file, however slow this machine is.
export async function startHeldServer({ home, data, alpha }) {
  const hold = join(home, 'hold.pid');
  const session = await open(home);
  assert.deepEqual(await session.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(session.call, alpha.id);
  const pid = recordedPid(data, alpha.id);
  alivePids.add(pid);
  write(hold, String(pid));
  return { hold, session, pid };
}

// Starts Alpha held (above) and holds a backup of it inside its pre-backup save: the world operation is in
// flight until the test lets it go.
export async function holdABackup(home) {
  const log = () => appLog(home.home); // Each launch begins a fresh hostwarden.log (the last one becomes .old).
  const { hold, session, pid } = await startHeldServer(home);
  const { alpha } = home;
  session.call('backup_now', { id: alpha.id }).catch(() => {});
  await until('the backup to ask the server to save', () => /hot backup: asking the server to save first/.test(log()));
  return { hold, session, pid, log };
}

export const archivesOf = (data, slug) => {
  const folder = join(data, 'backups', slug);
  return existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.zip')) : [];
};
