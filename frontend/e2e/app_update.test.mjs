// End to end: the application's own update commands over the bridge. The status consumes the previous launch's
// attempt record once (removing the archive it names from the temporary folder); with this build's update origin
// out of reach the check fails in the command form and the install ends with its own sentence, before any server
// or file is touched; a cancel with no install running answers false.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { write } from './files.mjs';

const program = process.env.HOSTWARDEN_BIN;
const { version } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));

let home;
let data;
let temp;
let savedTmpdir;
let child;
let browser;
let page;

const call = (name, args = {}) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [name, args],
  );

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-app-update-e2e-'));
  data = join(home, 'data', 'com.hostwarden.app');
  temp = join(home, 'tmp');
  mkdirSync(temp, { recursive: true });
  // The program's temporary folder is this test's own, so the leftover archive it removes is ours.
  savedTmpdir = process.env.TMPDIR;
  process.env.TMPDIR = temp;
  const staged = join(temp, `Hostwarden-updater-${version}-abc123.tar.gz`);
  write(staged, 'the archive the previous launch unpacked');
  write(join(home, 'elsewhere', `Hostwarden-updater-${version}-xyz789.tar.gz`), 'not in the temporary folder');
  write(join(data, 'update-attempt.json'), JSON.stringify({ from: '0.0.1', to: version, staged_installer: staged }));
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (savedTmpdir === undefined) delete process.env.TMPDIR;
  else process.env.TMPDIR = savedTmpdir;
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('the status reports the completed update once and removes the archive it left', async () => {
  assert.deepEqual((await call('app_update_install_status')).ok, { kind: 'updated', version });
  assert.equal(existsSync(join(data, 'update-attempt.json')), false);
  assert.deepEqual(readdirSync(temp).filter((name) => name.startsWith('Hostwarden-updater-')), []);
  assert.deepEqual((await call('app_update_install_status')).ok, { kind: 'idle' });
});

test('a record naming a file outside the temporary folder leaves it alone, and an older build reads as interrupted', async () => {
  const elsewhere = join(home, 'elsewhere', `Hostwarden-updater-${version}-xyz789.tar.gz`);
  write(join(data, 'update-attempt.json'), JSON.stringify({ from: version, to: '99.0.0', staged_installer: elsewhere }));
  const status = (await call('app_update_install_status')).ok;
  assert.equal(status.kind, 'interrupted');
  assert.match(status.message, new RegExp(`^The last update \\(v${version.replace(/\./g, '\\.')} to v99\\.0\\.0\\) did not complete: Hostwarden restarted still on v`));
  assert.equal(existsSync(elsewhere), true);
  assert.equal(existsSync(dirname(elsewhere)), true);
});

test('the check fails in the command form and the install with its own sentence, touching nothing', async () => {
  const checked = await call('app_update_check');
  assert.ok(checked.error?.startsWith('app_update_check failed: '), JSON.stringify(checked));
  assert.deepEqual((await call('app_update_cancel')).ok, false);
  const installed = await call('app_update_install');
  assert.equal(installed.error, 'Hostwarden could not reach the update server, so nothing was installed and no server was touched.');
  assert.deepEqual((await call('app_update_install_status')).ok, { kind: 'idle' });
  assert.deepEqual((await call('app_update_cancel')).ok, false);
  assert.deepEqual(readdirSync(temp).filter((name) => name.startsWith('Hostwarden-updater-')), []);
  assert.equal(existsSync(join(data, 'update-attempt.json')), false);
});
