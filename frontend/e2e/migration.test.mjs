// End to end: a co-op world migrated over the bridge into a stopped instance that holds the same world, the
// WorldOption.sav check and repair, co-op discovery under a chosen folder, and the game server (the fake) then
// boots the migrated world.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { bootInstalledServer, fakeServerOf, write } from './files.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);

const id = '0190a6e2-7c3d-7b1e-8f00-1234567890ab';
const guid = '89abcdef0123456789abcdef01234567';
let home;
let install;
let saves;
let coopRoot;
let source;
let child;
let browser;
let page;

// A .sav with its 12-byte wrapper header: length fields, the magic, the save type.
const sav = (magic, body) => Buffer.concat([Buffer.alloc(8, 1), Buffer.from(magic), Buffer.from([0x31]), Buffer.from(body)]);

const call = (name, args) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [name, args],
  );

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-migration-e2e-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'install');
  saves = join(install, 'Pal', 'Saved', 'SaveGames', '0');
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  mkdirSync(join(install, 'Pal', 'Binaries', 'Linux'), { recursive: true });
  symlinkSync(fakeServer, join(install, 'Pal', 'Binaries', 'Linux', 'PalServer-Linux-Shipping'));
  write(join(saves, guid, 'Level.sav'), sav('PlM', 'the old world'));
  const config = join(install, 'Pal', 'Saved', 'Config', 'LinuxServer');
  write(join(config, 'PalWorldSettings.ini'),
    '[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName="live",AdminPassword="e2e-only",RESTAPIEnabled=True,RESTAPIPort=0)\n');
  write(join(config, 'GameUserSettings.ini'), '[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n');
  const profile = {
    id, name: 'Alpha', slug: 'alpha', install_dir: install,
    ports: { game: 38211, query: 47015, rest: 38212 }, max_players: 8, public_lobby: false, admin_password: 'e2e-only',
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec: profile }, null, 2));

  coopRoot = join(home, 'SaveGames');
  source = join(coopRoot, '76561198000000000', guid);
  write(join(source, 'Level.sav'), sav('PlM', 'the co-op world'));
  write(join(source, 'LevelMeta.sav'), sav('PlZ', 'meta'));
  write(join(source, 'WorldOption.sav'), 'options');
  write(join(source, 'Players', 'AAAABBBBCCCCDDDDEEEEFFFF00001111.sav'), sav('PlM', 'a guest'));

  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('the wizard finds the co-op world under the chosen folder', async () => {
  const answer = await call('coop_saves_discover', { requestId: '0190a6e2-7c3d-7b1e-8f00-00000000c001', root: coopRoot });
  assert.ok(answer.ok, answer.error);
  assert.deepEqual(Object.keys(answer.ok), ['saves', 'stop_reason', 'candidates_scanned', 'bytes_scanned']);
  assert.equal(answer.ok.saves.length, 1);
  assert.equal(answer.ok.saves[0].path, source);
  assert.equal(answer.ok.saves[0].world_guid, guid);
  assert.equal(answer.ok.stop_reason, null);
  assert.equal((await call('coop_saves_cancel', { requestId: 'not an id' })).ok, null);
});

test('a co-op world replaces the stopped instance\'s world, and the server then boots it', async () => {
  const plan = await call('migration_preflight', { id, sourceDir: source });
  assert.ok(plan.ok, plan.error);
  assert.equal(plan.ok.target_exists, true);
  assert.equal(plan.ok.file_count, 4);
  assert.equal(plan.ok.actions.length, 4);

  const answer = await call('migration_execute', { id, sourceDir: source });
  assert.ok(answer.ok, answer.error);
  const report = answer.ok;
  assert.deepEqual(Object.keys(report),
    ['files_copied', 'world_guid', 'host_guid_issue', 'guidance', 'worldoption_removed', 'pre_backup', 'game_user_settings_created']);
  assert.equal(report.files_copied, 4);
  assert.equal(report.worldoption_removed, true);
  assert.equal(report.game_user_settings_created, false, 'the file was there already');
  const undo = readdirSync(saves).find((name) => name.startsWith(`${guid}.migration-undo-`));
  assert.match(undo ?? '', /^[0-9a-f]{32}\.migration-undo-\d{8}T\d{6}Z$/);
  assert.match(report.guidance, new RegExp(`was renamed aside to ${join(saves, undo)} instead of being deleted`));
  assert.equal(readFileSync(join(saves, undo, 'Level.sav')).subarray(12).toString(), 'the old world');
  assert.equal(readFileSync(join(saves, guid, 'WorldOption.sav.migrated-backup'), 'utf8'), 'options');
  assert.ok(existsSync(join(source, 'WorldOption.sav')), 'the source is untouched');

  // The archive of the replaced world is one the backup list reads and vouches for.
  const listed = await call('backups_list', { id });
  assert.ok(listed.ok, listed.error);
  assert.deepEqual(listed.ok.map((b) => b.path), [report.pre_backup]);
  assert.equal(listed.ok[0].world_guid, guid);

  const server = await bootInstalledServer(install);
  try {
    const { log } = server;
    const rest = log.match(/listening rest=(\d+)/)[1];
    const info = await fetch(`http://127.0.0.1:${rest}/v1/api/info`, {
      headers: { Authorization: `Basic ${Buffer.from('admin:e2e-only').toString('base64')}` },
    });
    assert.equal(info.status, 200);
    assert.equal((await info.json()).worldguid, guid);
  } finally {
    await server.stop();
  }
});

test('a WorldOption.sav in the live world is reported and set aside', async () => {
  assert.equal((await call('worldoption_status', { id })).ok, null);
  write(join(saves, guid, 'WorldOption.sav'), 'again');
  assert.equal((await call('worldoption_status', { id })).ok, join(saves, guid, 'WorldOption.sav'));
  const repaired = await call('worldoption_repair', { id });
  assert.equal(repaired.ok, join(saves, guid, 'WorldOption.sav.migrated-backup-2'), repaired.error);
  assert.equal((await call('worldoption_status', { id })).ok, null);
});
