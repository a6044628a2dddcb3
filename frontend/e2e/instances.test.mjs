// End to end: the instance commands of the real program over the bridge. One saved server, never installed, is
// loaded at start; the list shows it, the tunings change it, and the commands that need a running server refuse.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { portBase } from './files.mjs';
import { closeSession, openSession } from './launch.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const id = '0190a6e2-7c3d-7b1e-8f00-00000000a11a';
const unknownId = '0190a6e2-7c3d-7b1e-8f00-0000000000ff';
const base = portBase('instances');
const ports = { game: base, query: base + 4, rest: base + 1 };
let home;
let installDir;
let child;
let browser;
let page;

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-instances-'));
  installDir = join(home, 'servers', 'alpha');
  mkdirSync(installDir, { recursive: true });
  const instances = join(home, 'data', 'com.hostwarden.app', 'instances');
  mkdirSync(instances, { recursive: true });
  const spec = {
    admin_password: 'e2e-admin-password', extra_launch_flags: [], id, install_dir: installDir, max_players: 8,
    name: 'Alpha', ports, public_lobby: false, rss_restart_mb: null,
    schedule: [], slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
  };
  writeFileSync(join(instances, `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

// Each call's answer, or its failure text as { error }.
function calls(list) {
  return page.evaluate(async (list) => {
    const { invoke } = globalThis.__hostwardenBridge;
    const out = [];
    for (const [command, args] of list)
      out.push(await invoke(command, args).then((value) => ({ value }), (error) => ({ error: String(error) })));
    return out;
  }, list);
}

// Runs the calls while subscribed and answers them with the console lines of the instance that arrived, once a
// console line has started with each of `awaited`.
async function callsWithConsole(list, awaited) {
  // The page's own stream: a subscription of the test's would replace it. The lines gather in the page.
  await page.evaluate(async (id) => {
    const lines = [];
    globalThis.__e2eConsoleLines = lines;
    globalThis.__e2eUntap = await globalThis.__hostwardenBridge.tapEvents((batch) => {
      for (const event of batch) if (event.instance === id && (event.kind.type === 'log' || event.kind.type === 'command')) lines.push(event.kind);
    });
  }, id);
  try {
    const answers = await calls(list);
    let lines = [];
    await until(() => `console lines starting with each of ${JSON.stringify(awaited)} (got ${JSON.stringify(lines)})`, async () => {
      lines = await page.evaluate(() => globalThis.__e2eConsoleLines);
      return awaited.every((start) => lines.some((line) => line.message?.startsWith(start)));
    });
    return { answers, lines };
  } finally {
    await page.evaluate(() => globalThis.__e2eUntap());
  }
}

test('the list shows the saved server with its address, build and preferences', async () => {
  const [list] = await calls([['instances_list', {}]]);
  assert.ok(Array.isArray(list.value), JSON.stringify(list));
  assert.equal(list.value.length, 1);
  const row = list.value[0];
  assert.deepEqual(Object.keys(row), ['spec', 'state', 'host_address', 'installed_buildid', 'last_exit_code', 'auto_restart', 'stop_scheduled']);
  assert.equal(row.spec.id, id);
  assert.equal(row.spec.slug, 'alpha');
  assert.equal(row.spec.admin_password, undefined, 'the admin password never crosses');
  assert.match(row.host_address, new RegExp(`^(\\d+\\.){3}\\d+:${ports.game}$`));
  assert.equal(row.installed_buildid, null);
  assert.equal(row.last_exit_code, null);
  assert.equal(row.auto_restart, true);
  assert.equal(row.stop_scheduled, null);
});

test('malformed and unknown ids are refused in the common shape', async () => {
  const answers = await calls([
    ['instance_start', { id: 'nope' }],
    ['instance_force_stop', { id: unknownId }],
    ['instance_restart', { id: unknownId }],
    ['crash_log_path', { id: unknownId }],
    ['instance_stop_cancel', { id: unknownId }],
  ]);
  assert.deepEqual(answers, [
    { error: 'parse instance id failed: invalid length: expected 32, 36, 38 or 45 characters, found 4' },
    { error: `instance_force_stop failed: invalid spec: unknown instance ${unknownId}` },
    { error: `instance_restart failed: invalid spec: unknown instance ${unknownId}` },
    { error: 'crash_log_path failed: unknown instance' },
    { value: false },
  ]);
});

test('a stop from NotInstalled writes its note, and a start whose firewall rules fail still goes to the actor', async () => {
  const stopNote = 'stopping from NotInstalled. If the stop succeeds the state clears to Stopped.';
  const firewallNote = 'could not add firewall rule Hostwarden alpha game';
  const { answers, lines } = await callsWithConsole([
    ['instance_stop', { id }],
    ['instance_start', { id }],
    ['instance_force_stop', { id }],
  ], [stopNote, firewallNote]);
  assert.deepEqual(answers, [{ value: null }, { value: null }, { value: null }]);
  assert.ok(lines.some((line) => line.message?.startsWith(stopNote)), JSON.stringify(lines));
  const firewall = lines.filter((line) => line.message?.startsWith(firewallNote));
  assert.equal(firewall.length, 1, JSON.stringify(lines));
  // The console line is the sentence; the command belongs in the Network tab's copy box (and the log).
  assert.doesNotMatch(firewall[0].message, /sudo nft /);
  assert.match(firewall[0].message, /\. To make this change as root, press Apply in the Network tab and copy the command it shows\.$/);
});

test('a timed stop and a restart need a running server', async () => {
  // The start before may still be failing its launch on a loaded machine: wait for the state it ends in.
  let state;
  await until(() => `the start before to end (the server is ${state})`, async () => {
    const [list] = await calls([['instances_list', {}]]);
    state = list.value?.[0]?.state?.state;
    return !['starting', 'stopping'].includes(state);
  });
  const answers = await calls([
    ['instance_stop_in', { id, secs: 5, message: null, announce: true }],
    ['instance_stop_in', { id, secs: 600, announce: true }],
    ['instance_restart', { id }],
  ]);
  assert.match(answers[0].error, /^instance_stop_in failed: instance alpha is not running, it is (NotInstalled|Stopped|Installing|Broken.*); its REST API cannot answer$/);
  assert.match(answers[1].error, /^instance_stop_in failed: instance alpha is not running/);
  assert.deepEqual(answers[2], { value: false });
});

test('the tunings are stored where they belong and refused outside their bounds', async () => {
  const answers = await calls([
    ['instance_set_rss_threshold', { id, mb: 2047 }],
    ['instance_set_rss_threshold', { id, mb: 2048 }],
    ['instance_set_auto_restart', { id, enabled: false }],
    ['instance_set_auto_restart', { id: unknownId, enabled: false }],
    ['instance_set_update_policy', { id, policy: { auto: true, announce_secs: 5 } }],
    ['instance_set_update_policy', { id, policy: { auto: true, announce_secs: 120 } }],
    ['instances_list', {}],
  ]);
  assert.match(answers[0].error, /^instance_set_rss_threshold failed: invalid spec: a memory restart threshold of 2047 MB is below the 2048 MB floor/);
  assert.deepEqual(answers[1], { value: null });
  assert.deepEqual(answers[2], { value: null });
  assert.equal(answers[3].error, `instance_set_auto_restart failed: invalid spec: unknown instance ${unknownId}`);
  assert.equal(answers[4].error, 'instance_set_update_policy failed: invalid spec: automatic update warning must be between 30 and 3600 seconds, got 5');
  assert.deepEqual(answers[5], { value: null });
  const row = answers[6].value[0];
  assert.equal(row.spec.rss_restart_mb, 2048);
  assert.equal(row.auto_restart, false);
  assert.deepEqual(row.spec.update_policy, { auto: true, announce_secs: 120 });

  const appJson = JSON.parse(readFileSync(join(home, 'data', 'com.hostwarden.app', 'app.json'), 'utf8'));
  assert.deepEqual(Object.keys(appJson.instances), [id], 'the unknown id left no prefs behind');
  const profile = JSON.parse(readFileSync(join(home, 'data', 'com.hostwarden.app', 'instances', `${id}.json`), 'utf8'));
  assert.equal(profile.spec.rss_restart_mb, 2048);
});

test('the information tiles answer from the install and the machine', async () => {
  const saves = join(installDir, 'Pal', 'Saved', 'SaveGames', '0', '0123456789ABCDEF0123456789ABCDEF');
  mkdirSync(saves, { recursive: true });
  writeFileSync(join(saves, 'Level.sav'), Buffer.alloc(4321));
  mkdirSync(join(installDir, 'logs'), { recursive: true });
  writeFileSync(join(installDir, 'logs', 'server.log'), 'line\n');
  const [log, memory, size] = await calls([
    ['crash_log_path', { id }],
    ['system_memory_mb', {}],
    ['save_file_size', { id }],
  ]);
  assert.equal(log.value, join(installDir, 'logs', 'server.log'));
  assert.ok(Number.isInteger(memory.value) && memory.value > 0, JSON.stringify(memory));
  assert.equal(size.value, 4321);
});
