// End to end: creating and importing servers through the real program's bridge. The free-space hint, a create
// whose first install runs (through a fake SteamCMD placed where the program keeps its own), the create's
// refusals, and an import of an install in place.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { acceptEula, closeSession, openSession } from './launch.mjs';
import { fakeSteamcmdOf, placeFakeSteamcmd } from './files.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeSteamcmd = fakeSteamcmdOf(program);
const shippedDefaults = '[/Script/Pal.PalGameWorldSettings]\n'
  + 'OptionSettings=(ServerName="Default Palworld Server",AdminPassword="",PublicPort=8211,RESTAPIEnabled=False,RESTAPIPort=8212)\n';

let home;
let child;
let browser;
let page;

// The answer of one command, or its failure text prefixed with "failed: ".
function call(command, args) {
  return page.evaluate(async ([command, args]) => {
    const { invoke } = globalThis.__hostwardenBridge;
    return invoke(command, args).then((value) => ({ value }), (error) => ({ error: String(error) }));
  }, [command, args]);
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-create-'));
  const dataDir = join(home, 'data', 'com.hostwarden.app');
  mkdirSync(dataDir, { recursive: true });
  if (existsSync(fakeSteamcmd)) placeFakeSteamcmd(dataDir, fakeSteamcmd);
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a create from the empty dashboard gives focus to the new card\'s heading, since the button that opened it is gone', async () => {
  await acceptEula(page);
  const dashboard = page.getByTestId('dashboard');
  const opener = dashboard.getByRole('button', { name: 'Create server' });
  await opener.focus();
  await page.keyboard.press('Enter');
  const create = page.getByTestId('create-dialog');
  await create.getByLabel('Name').fill('Zero');
  await create.getByLabel('Install root').fill(join(home, 'servers'));
  // Ports of its own: the creates below expect the default triple to be free.
  await create.getByRole('button', { name: 'Advanced' }).click();
  await create.getByLabel('Game port').fill('9100');
  await create.getByLabel('Query port').fill('9101');
  await create.getByLabel('REST port').fill('9102');
  await create.getByRole('button', { name: 'Create' }).click();
  await create.waitFor({ state: 'detached' });
  const heading = dashboard.getByTestId('server-card').getByRole('heading', { name: 'Zero' });
  await heading.waitFor();
  assert.equal(await opener.count(), 0, 'the empty state went with its button');
  let now;
  await until(() => `focus on the new card's heading (it is on ${now})`, async () => {
    now = await page.evaluate(() => (document.activeElement === document.body ? '<body>' : document.activeElement?.outerHTML.slice(0, 80)));
    return heading.evaluate((element) => element === document.activeElement);
  });
});

test('the free-space hint measures the folder a create would make; a relative root measures nothing', async () => {
  const measured = await call('install_root_free_space', { root: join(home, 'servers'), name: 'Hint' });
  assert.equal(typeof measured.value, 'number');
  assert.ok(measured.value > 0);
  assert.deepEqual(await call('install_root_free_space', { root: 'servers', name: 'Hint' }), { value: null });
  assert.match((await call('install_root_free_space', { root: 'x' })).error, /name/);
});

test('a create answers the new definition and its first install lands in the folder', async () => {
  const root = join(home, 'servers');
  const created = await call('instance_create',
    { req: { name: 'E2E One', install_root: root, max_players: 8, public_lobby: false, ports: null } });
  assert.ok(created.value, created.error);
  const spec = created.value;
  assert.equal(spec.slug, 'e2e-one');
  assert.equal(spec.install_dir, join(root, 'e2e-one'));
  assert.deepEqual(spec.ports, { game: 8211, query: 27015, rest: 8212 });
  assert.equal('admin_password' in spec, false);
  assert.ok(existsSync(join(home, 'data', 'com.hostwarden.app', 'instances', `${spec.id}.json`)), 'the profile is stored');
  if (existsSync(fakeSteamcmd)) {
    await until('the install to land', () => existsSync(join(spec.install_dir, 'PalServer.sh')));
  }

  const again = await call('instance_create',
    { req: { name: 'E2E One', install_root: root, max_players: 8, public_lobby: false } });
  assert.equal(again.value?.slug, 'e2e-one-2', again.error);
});

test("a finished install compares the server's shipped defaults with the built-in catalog and reports the drift", async (t) => {
  if (!existsSync(fakeSteamcmd)) return t.skip('the fake SteamCMD is not built');
  // A stream of this test's own: every event message the program sends, as text.
  await page.evaluate(async () => {
    const { Channel, invoke } = globalThis.__hostwardenBridge;
    globalThis.__seenEvents = [];
    const channel = new Channel((message) => globalThis.__seenEvents.push(...(Array.isArray(message) ? message : [message])));
    await invoke('events_subscribe', { channel });
  });
  const created = await call('instance_create',
    { req: { name: 'Drift', install_root: join(home, 'servers'), max_players: 4, public_lobby: false } });
  assert.ok(created.value, created.error);
  const id = created.value.id;
  const drift = await until('the catalog drift event of the new install', () => page.evaluate(
    (id) => globalThis.__seenEvents.find((event) => event.instance === id && event.kind?.type === 'catalog_drift'), id));
  // The fake ships a dozen of the catalog's keys: the rest count as removed, and the shipped ones are known.
  assert.equal(drift.level, 'warn');
  assert.ok(drift.kind.removed_keys.includes('DayTimeSpeedRate'), JSON.stringify(drift.kind));
  assert.ok(!drift.kind.removed_keys.includes('ServerName'), JSON.stringify(drift.kind));
  assert.deepEqual(drift.kind.new_keys, []);
});

test('an install is handed to a registered instance; an unknown or malformed id is refused', async () => {
  const unknown = '0190a6e2-7c3d-7b1e-8f00-1234567890ab';
  assert.deepEqual(await call('instance_install', { id: unknown }),
    { error: `instance_install failed: invalid spec: unknown instance ${unknown}` });
  assert.match((await call('instance_install', { id: 'nope' })).error, /^parse instance id failed: /);
  const created = await call('instance_create',
    { req: { name: 'Retry', install_root: join(home, 'servers'), max_players: 4, public_lobby: false } });
  assert.ok(created.value, created.error);
  assert.deepEqual(await call('instance_install', { id: created.value.id }), { value: null });
});

test("a create's refusals: colliding ports, a relative root, a request that does not read", async () => {
  const root = join(home, 'servers');
  const collides = await call('instance_create',
    { req: { name: 'Clash', install_root: root, max_players: 8, public_lobby: false, ports: { game: 9000, query: 9001, rest: 27015 } } });
  assert.equal(collides.error, 'instance_create failed: invalid spec: rest port 27015 is already the query port of instance e2e-one; '
    + 'the two could never run at the same time. Leave `ports` unset to have a free triple allocated.');
  const relative = await call('instance_create', { req: { name: 'Rel', install_root: 'servers', max_players: 8, public_lobby: false } });
  assert.match(relative.error, /^instance_create failed: invalid spec: The install folder needs to be a full path/);
  const tooMany = await call('instance_create', { req: { name: 'Big', install_root: root, max_players: 256, public_lobby: false } });
  assert.match(tooMany.error, /^invalid args `req` for command `instance_create`: /);
});

test('an import adopts an install in place and reports what it forced', async () => {
  const install = join(home, 'imports', 'palworld');
  mkdirSync(install, { recursive: true });
  writeFileSync(join(install, 'PalServer.sh'), '#!/bin/sh\n', { mode: 0o755 });
  writeFileSync(join(install, 'DefaultPalWorldSettings.ini'), shippedDefaults);
  const imported = await call('instance_import', { req: { path: install, name: null } });
  assert.ok(imported.value, imported.error);
  const report = imported.value;
  assert.deepEqual(Object.keys(report), ['spec', 'buildid', 'adopted_settings', 'forced_keys', 'warnings']);
  assert.equal(report.spec.install_dir, install);
  assert.equal(report.spec.slug, 'palworld');
  assert.equal(report.adopted_settings, 0);
  assert.ok(report.forced_keys.includes('AdminPassword'));
  assert.match(report.warnings[0], /^no PalWorldSettings\.ini found at /);
  const settings = readFileSync(join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini'), 'utf8');
  assert.match(settings, /RESTAPIEnabled=True/);

  const twice = await call('instance_import', { req: { path: install } });
  assert.match(twice.error, /^instance_import failed: invalid spec: .* is already managed as instance palworld \(/);
});
