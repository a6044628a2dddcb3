// End to end: a backup restored over an instance's world through the bridge, and the game server (the fake) then
// boots the restored world.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { bootInstalledServer, fakeServerOf, write } from './files.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);

const id = '0190a6e2-7c3d-7b1e-8f00-1234567890ab';
const guid = '0123456789abcdef0123456789abcdef';
let home;
let data;
let install;
let archive;
let child;
let browser;
let page;

const sha256 = (text) => createHash('sha256').update(text).digest('hex');

// An archive as the backup engine writes it: world/ and config/ members and a manifest that vouches for each.
function writeArchive(target, files) {
  const staging = mkdtempSync(join(tmpdir(), 'hostwarden-archive-'));
  for (const [name, text] of Object.entries(files)) write(join(staging, name), text);
  const manifest = {
    schema_version: 1,
    slug: 'alpha',
    instance_id: id,
    world_guid: guid,
    buildid: 100,
    created_utc_ms: Date.now() - 60000,
    files: Object.entries(files).map(([path, text]) => ({ path, size: Buffer.byteLength(text), sha256: sha256(text) })),
  };
  write(join(staging, 'manifest.json'), JSON.stringify(manifest, null, 2));
  mkdirSync(dirname(target), { recursive: true });
  execFileSync('zip', ['-q', '-r', '-D', target, 'world', 'config', 'manifest.json'], { cwd: staging });
  rmSync(staging, { recursive: true, force: true });
}

// Calls a command through the page's bridge; answers { ok } or { error }.
const call = (name, args) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [name, args],
  );

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-restore-e2e-'));
  data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'install');
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  mkdirSync(join(install, 'Pal', 'Binaries', 'Linux'), { recursive: true });
  symlinkSync(fakeServer, join(install, 'Pal', 'Binaries', 'Linux', 'PalServer-Linux-Shipping'));
  write(join(install, 'Pal', 'Saved', 'SaveGames', '0', guid, 'Level.sav'), 'the old world');
  write(join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini'), '[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName="live")\n');
  const profile = {
    id, name: 'Alpha', slug: 'alpha', install_dir: install,
    ports: { game: 38211, query: 47015, rest: 38212 }, max_players: 8, public_lobby: false, admin_password: 'e2e-only',
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec: profile }, null, 2));
  archive = join(data, 'backups', 'alpha', 'WardBackup_alpha_20250101T000000Z_100_i0190a6e27c3d7b1e8f001234567890ab.zip');
  writeArchive(archive, {
    [`world/Level.sav`]: 'FAKE-PALWORLD-LEVEL\nthe archived world\n',
    [`world/Players/00000000000000000000000000000001.sav`]: 'a player',
    'config/LinuxServer/PalWorldSettings.ini': '[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName="archived")\n',
  });
  writeArchive(join(home, 'outside.zip'), { 'world/Level.sav': 'outside' });

  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('an archive outside the backup folder, or reached by leaving it, is refused before anything is looked up', async () => {
  const outside = /^backup_restore failed: .* is not inside Hostwarden's backup folder \(.*\); only archives from there can be restored over a live world$/;
  for (const zipPath of [join(home, 'outside.zip'), join(data, 'backups', '..', '..', '..', 'outside.zip'), join(data, 'backups', 'missing.zip')]) {
    const answer = await call('backup_restore', { id: '0190a6e2-7c3d-7b1e-8f00-0000000000ff', zipPath });
    assert.match(answer.error ?? '', outside, zipPath);
  }
  assert.match((await call('backup_restore', { id: 'abc', zipPath: archive })).error, /^parse instance id failed: /);
  assert.equal(readFileSync(join(install, 'Pal', 'Saved', 'SaveGames', '0', guid, 'Level.sav'), 'utf8'), 'the old world');
});

test('a stopped instance is restored and the game server then boots the restored world', async () => {
  const through = join(data, 'backups', 'alpha', '..', 'alpha', archive.split('/').at(-1));
  const answer = await call('backup_restore', { id, zipPath: through });
  assert.ok(answer.ok, `restored: ${answer.error}`);
  assert.deepEqual(Object.keys(answer.ok), ['files_verified', 'world_guid', 'pre_restore_dir', 'restored_config_dir']);
  assert.equal(answer.ok.files_verified, 3);
  assert.equal(answer.ok.world_guid, guid);
  const saves = join(install, 'Pal', 'Saved', 'SaveGames', '0');
  assert.match(answer.ok.pre_restore_dir, new RegExp(`^${saves}/${guid}\\.restore-undo-\\d{8}T\\d{6}Z$`));
  assert.equal(readFileSync(join(answer.ok.pre_restore_dir, 'Level.sav'), 'utf8'), 'the old world');
  assert.equal(answer.ok.restored_config_dir, join(install, 'Pal', 'Saved', 'Config', '.restored-config'));
  assert.match(readFileSync(join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini'), 'utf8'), /"live"/,
    'the live config is never overwritten');

  // The server, started as Hostwarden would, finds the restored world and serves it.
  const server = await bootInstalledServer(install);
  try {
    const { log } = server;
    assert.match(log, new RegExp(`World ${guid}, `));
    assert.equal(readFileSync(join(saves, guid, 'Level.sav'), 'utf8'), 'FAKE-PALWORLD-LEVEL\nthe archived world\n');
  } finally {
    await server.stop();
  }
});
