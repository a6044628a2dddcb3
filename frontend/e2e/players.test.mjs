// End to end: the player commands of the real program over the bridge, against the fake game server that the
// instance manager starts. Who is on, kick, ban (recorded in bans.db and listed), unban, broadcast, save, version.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { portBase } from './files.mjs';
import { closeSession, openSession } from './launch.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = process.env.FAKE_PALSERVER_BIN ?? (program && join(dirname(program), '..', 'tools', 'fake-palserver', 'fake-palserver'));

const id = '0190a6e2-7c3d-7b1e-8f00-00000000b4a5';
const password = 'e2e-players-password';
// Ports of this file alone (files.mjs), so the end-to-end files can run side by side.
const base = portBase('players');
const ports = { game: base, query: base + 1, rest: base + 2 };
let home;
let install;
let child;
let browser;
let page;

const write = (path, text) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
};

// Each call's answer as { value } or { error }.
const call = (name, args) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((value) => ({ value }), (error) => ({ error: String(error) })),
    [name, args],
  );

// Runs one call while subscribed; answers it with the instance's console events that arrived, once one of the
// `awaited` kind came.
async function callWithConsole(name, args, awaited) {
  // The page's own stream: a subscription of the test's would replace it. The events gather in the page.
  await page.evaluate(async (id) => {
    const kinds = [];
    globalThis.__e2eConsoleKinds = kinds;
    globalThis.__e2eUntap = await globalThis.__hostwardenBridge.tapEvents((batch) => {
      for (const event of batch) if (event.instance === id && ['command', 'world_saved'].includes(event.kind.type)) kinds.push(event.kind);
    });
  }, id);
  try {
    const answer = await call(name, args);
    let kinds = [];
    await until(() => `a console event of kind ${awaited} (got ${JSON.stringify(kinds)})`, async () => {
      kinds = await page.evaluate(() => globalThis.__e2eConsoleKinds);
      return kinds.some((kind) => kind.type === awaited);
    }, { everyMs: 25 });
    return { answer, kinds };
  } finally {
    await page.evaluate(() => globalThis.__e2eUntap());
  }
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-players-e2e-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'install');
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  const bin = join(install, 'Pal', 'Binaries', 'Linux');
  mkdirSync(bin, { recursive: true });
  symlinkSync(fakeServer, join(bin, 'PalServer-Linux-Shipping'));
  write(join(bin, 'fake-palserver.ini'), 'players=Ann/p-ann/steam_ann/12/31.9;Cross/p-cross//"7"/"40.5"\nversion=v0.6.3.90259\n');
  write(join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini'),
    `[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword="${password}",RESTAPIEnabled=True,RESTAPIPort=${ports.rest})\n`);
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8,
    name: 'Alpha', ports, public_lobby: false, rss_restart_mb: null,
    schedule: [], slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  if (page) await call('instance_force_stop', { id }).catch(() => {});
  await closeSession({ child, browser });
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('a stopped server refuses the player commands before any request', async () => {
  assert.deepEqual(await call('players_list', { id }), {
    error: 'players_list failed: instance alpha is not running, it is Stopped; its REST API cannot answer',
  });
  assert.deepEqual(await call('bans_list', { id }), { value: [] }, 'the ban list needs no running server');
});

test('the operator moderates the running server', async () => {
  assert.deepEqual(await call('instance_start', { id }), { value: null });
  let state;
  await until(() => `the server to come up (it is ${state})`, async () => /running/i.test((state = JSON.stringify((await call('instances_list', {})).value?.[0]?.state))), { everyMs: 100 });

  assert.deepEqual((await call('players_list', { id })).value, [
    { name: 'Ann', userid: 'steam_ann', playerid: 'p-ann', level: 12, ping: 31.9 },
    { name: 'Cross', userid: '', playerid: 'p-cross', level: 7, ping: 40.5 },
  ]);
  assert.deepEqual(await call('player_kick', { id, userid: '  ', message: '' }), { error: 'player_kick failed: `userid` must not be empty' });

  const banned = await callWithConsole('player_ban', { id, userid: 'p-cross', message: 'griefing' }, 'command');
  assert.deepEqual(banned.answer, { value: null });
  assert.deepEqual(banned.kinds, [{ type: 'command', command: 'ban', detail: 'p-cross' }]);
  const bans = (await call('bans_list', { id })).value;
  assert.equal(bans.length, 1);
  assert.deepEqual(Object.keys(bans[0]), ['userid', 'name', 'reason', 'at_ms']);
  assert.equal(bans[0].userid, 'p-cross');
  assert.equal(bans[0].name, 'Cross', 'the roster named the player');
  assert.equal(bans[0].reason, 'griefing');
  assert.ok(Math.abs(bans[0].at_ms - Date.now()) < 60000);

  assert.deepEqual(await call('player_kick', { id, userid: 'steam_ann', message: 'bye' }), { value: null });
  assert.deepEqual((await call('players_list', { id })).value, []);

  const unbanned = await callWithConsole('player_unban', { id, userid: 'p-cross' }, 'command');
  assert.deepEqual(unbanned.answer, { value: null });
  assert.deepEqual(unbanned.kinds, [{ type: 'command', command: 'unban', detail: 'p-cross' }]);
  assert.deepEqual(await call('bans_list', { id }), { value: [] });
  // Not banned any more: the server answers 404, and that still counts as lifted.
  const again = await callWithConsole('player_unban', { id, userid: 'p-cross' }, 'command');
  assert.deepEqual(again.answer, { value: null });
  assert.deepEqual(again.kinds, [{ type: 'command', command: 'unban', detail: 'p-cross' }]);

  const broadcast = await callWithConsole('server_broadcast', { id, message: '  restart at noon  ' }, 'command');
  assert.deepEqual(broadcast.answer, { value: null });
  assert.deepEqual(broadcast.kinds, [{ type: 'command', command: 'broadcast', detail: '  restart at noon  ' }]);

  const saved = await callWithConsole('save_world', { id }, 'world_saved');
  assert.deepEqual(saved.answer, { value: null });
  assert.deepEqual(saved.kinds, [{ type: 'world_saved' }]);

  assert.deepEqual(await call('instance_game_version', { id }), { value: 'v0.6.3.90259' });
});
