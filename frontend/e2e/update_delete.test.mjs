// End to end: the update, verify and delete commands of the real program, called over the bridge. Two saved
// servers: alpha, whose install folder is not there yet (not installed), and beta, an install with a complete
// Steam manifest (stopped). SteamCMD was never bootstrapped in this home.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
const alpha = '0190a6e2-7c3d-7b1e-8f00-0000000000a1';
const beta = '0190a6e2-7c3d-7b1e-8f00-0000000000b2';
let home;
let instances;
let servers;
let child;
let browser;
let page;

function profile(id, slug, ports) {
  return JSON.stringify({
    schema_version: 1,
    spec: {
      admin_password: 'e2e-password-1',
      extra_launch_flags: [],
      id,
      install_dir: join(servers, slug),
      max_players: 8,
      name: slug,
      ports,
      public_lobby: false,
      rss_restart_mb: null,
      schedule: [],
      slug,
      update_policy: { auto: false, announce_secs: 300 },
    },
  });
}

function manifest(buildid) {
  return `"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"${buildid}"\n}\n`;
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-update-delete-'));
  instances = join(home, 'data', 'com.hostwarden.app', 'instances');
  servers = join(home, 'servers');
  mkdirSync(instances, { recursive: true });
  mkdirSync(join(servers, 'beta', 'steamapps'), { recursive: true });
  writeFileSync(join(servers, 'beta', 'steamapps', 'appmanifest_2394010.acf'), manifest(24370498));
  writeFileSync(join(instances, `${alpha}.json`), profile(alpha, 'alpha', { game: 28211, query: 28215, rest: 28212 }));
  writeFileSync(join(instances, `${beta}.json`), profile(beta, 'beta', { game: 28311, query: 28315, rest: 28312 }));
  // One page for every test: the printed address is good for one sign-in.
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

// Every call's outcome as { ok, value } so a refusal can be compared like an answer.
async function calls(list) {
  return page.evaluate(async (list) => {
    const { invoke } = globalThis.__hostwardenBridge;
    const out = [];
    for (const [command, args] of list) {
      out.push(await invoke(command, args).then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: String(error) })));
    }
    return out;
  }, list);
}

test('update and verify refuse with bare sentences, and the batch commands report a SteamCMD never set up', async () => {
  const [update, verify, unknown, badId, all, check] = await calls([
    ['instance_update', { id: alpha }],
    ['instance_verify', { id: alpha }],
    ['instance_update_now', { id: '0190a6e2-7c3d-7b1e-8f00-0000000000ff' }],
    ['instance_update', { id: 'not-an-id' }],
    ['update_all', {}],
    ['update_check_now', {}],
  ]);
  assert.deepEqual(update, {
    ok: false,
    value: 'Update refused: alpha is not installed yet, so there are no server files to work on. Install it first. Nothing has been changed.',
  });
  assert.deepEqual(verify, {
    ok: false,
    value: 'Verify refused: alpha is not installed yet, so there are no server files to work on. Install it first. Nothing has been changed.',
  });
  assert.deepEqual(unknown, { ok: false, value: 'unknown instance 0190a6e2-7c3d-7b1e-8f00-0000000000ff' });
  assert.equal(badId.ok, false);
  assert.match(badId.value, /^parse instance id failed: /);
  assert.equal(all.ok, false);
  assert.match(all.value, /^update_all failed: steam error: SteamCMD is not installed for this data directory/);
  assert.equal(check.ok, false);
  assert.match(check.value, /^update_check_now failed: steam error: SteamCMD is not installed for this data directory/);
});

test('a stopped instance is deleted, its install stays, and it is unknown afterwards', async () => {
  const [deleted, again, afterwards] = await calls([
    ['instance_delete', { id: beta }],
    ['instance_delete', { id: beta }],
    ['instance_verify', { id: beta }],
  ]);
  assert.deepEqual(deleted, { ok: true, value: null });
  assert.deepEqual(again, { ok: false, value: `instance_delete failed: invalid spec: unknown instance ${beta}` });
  assert.deepEqual(afterwards, { ok: false, value: `unknown instance ${beta}` });
  assert.ok(!existsSync(join(instances, `${beta}.json`)), 'the profile left the instances folder');
  assert.ok(readdirSync(join(instances, '.trash')).some((name) => name.includes(beta)), 'the profile is in the trash');
  assert.ok(existsSync(join(servers, 'beta', 'steamapps', 'appmanifest_2394010.acf')), 'the install stays on disk');
});
