// End to end: the PalDefender commands over the bridge on a Linux server. The status and the uninstall work on
// plug-in files a Windows install left; both installs refuse with one sentence, before any request or prompt,
// and write nothing.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { fakeServerOf, write } from './files.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);

const id = '0190a6e2-7c3d-7b1e-8f00-0000000000d1';
let home;
let data;
let install;
let win64;
let child;
let browser;
let page;

const call = (name, args) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [name, args],
  );

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-paldefender-e2e-'));
  data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'install');
  win64 = join(install, 'Pal', 'Binaries', 'Win64');
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  mkdirSync(join(install, 'Pal', 'Binaries', 'Linux'), { recursive: true });
  symlinkSync(fakeServer, join(install, 'Pal', 'Binaries', 'Linux', 'PalServer-Linux-Shipping'));
  const profile = {
    id, name: 'Alpha', slug: 'alpha', install_dir: install,
    ports: { game: 38311, query: 47115, rest: 38312 }, max_players: 8, public_lobby: false, admin_password: 'e2e-only',
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec: profile }, null, 2));
  write(join(home, 'PalDefender_Windows.zip'), 'not even a zip');
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('the status reads the plug-in files, and the uninstall puts the server\'s own file back', async () => {
  assert.deepEqual((await call('paldefender_status', { id })).ok, { status: 'not_installed', server_loads_plugin: false });

  write(join(win64, 'd3d9.dll'), 'plug-in');
  write(join(win64, 'd3d9.dll.pre-paldefender.bak'), 'the server\'s own');
  write(join(win64, 'PalDefender.dll'), 'plug-in');
  write(join(win64, 'PalDefender', 'Config.json'), '{}');
  assert.deepEqual((await call('paldefender_status', { id })).ok, { status: 'installed', has_config: true, server_loads_plugin: false });

  const removed = await call('paldefender_uninstall', { id, keepConfig: false });
  assert.ok(removed.ok, removed.error);
  assert.deepEqual(removed.ok, { removed: ['d3d9.dll', 'PalDefender.dll', 'PalDefender'], skipped: ['d3d9_config.json'], config_kept: false });
  assert.equal(readFileSync(join(win64, 'd3d9.dll'), 'utf8'), 'the server\'s own');
  assert.equal(existsSync(join(win64, 'PalDefender')), false);
  assert.deepEqual((await call('paldefender_status', { id })).ok, { status: 'partial', missing: ['PalDefender.dll'], server_loads_plugin: false });
});

test('both installs refuse on Linux with one sentence and write nothing', async () => {
  const sentence = 'failed: invalid spec: PalDefender is a Windows plug-in; the Linux dedicated server cannot load it, so Hostwarden does '
    + 'not install it on alpha. Nothing was changed.';
  const latest = await call('paldefender_install_latest', { id });
  assert.equal(latest.error, `paldefender_install_latest ${sentence}`);
  const fromZip = await call('paldefender_install_from_zip', { id, zipPath: join(home, 'PalDefender_Windows.zip') });
  assert.equal(fromZip.error, `paldefender_install_from_zip ${sentence}`);
  assert.equal(existsSync(join(data, 'paldefender')), false);
  assert.equal(existsSync(join(win64, 'PalDefender.dll')), false);
});

test('a malformed id is refused with the id parser\'s text', async () => {
  const answer = await call('paldefender_status', { id: 'not-an-id' });
  assert.match(answer.error, /^parse instance id failed: /);
});
