// End to end: the settings editor over the bridge, with the fake game server as the instance's server. A save on a
// stopped instance moves the REST control plane, and the next start is reached there with the new password; the
// same kind of save while the server runs is refused and leaves the files alone.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { fakeServerOf, portBase, write } from './files.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);

const id = '0190a6e2-7c3d-7b1e-8f00-5e771095aaaa';
const base = portBase('settings_editor');
const ports = { game: base, query: base + 4, rest: base + 1 };
const movedRest = base + 2;
let home;
let data;
let install;
let ini;
let child;
let browser;
let page;


const call = (name, args) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [name, args],
  );

async function waitForState(wanted) {
  let seen;
  await until(() => `the instance to become ${wanted} (it is ${seen})`, async () => {
    const list = await call('instances_list', {});
    seen = list.ok?.find((row) => row.spec.id === id)?.state?.state;
    return seen === wanted;
  }, { everyMs: 100 });
}

const restInfo = (port, password) =>
  fetch(`http://127.0.0.1:${port}/v1/api/info`, { headers: { Authorization: `Basic ${Buffer.from(`admin:${password}`).toString('base64')}` } });

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-settings-e2e-'));
  data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'install');
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  mkdirSync(join(install, 'Pal', 'Binaries', 'Linux'), { recursive: true });
  symlinkSync(fakeServer, join(install, 'Pal', 'Binaries', 'Linux', 'PalServer-Linux-Shipping'));
  ini = join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini');
  write(ini, '[/Script/Pal.PalGameWorldSettings]\n'
    + `OptionSettings=(ServerName="Alpha",ServerPlayerMaxNum=8,PublicPort=${ports.game},RESTAPIEnabled=True,RESTAPIPort=${ports.rest},`
    + 'AdminPassword="e2e-old",ServerPassword="join-me")\n');
  const spec = {
    id, name: 'Alpha', slug: 'alpha', install_dir: install, ports, max_players: 8, public_lobby: false, admin_password: 'e2e-old',
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));

  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await call('instance_force_stop', { id }).catch(() => {});
  await closeSession({ child, browser });
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('the catalog and the live file reach the page, the admin password masked', async () => {
  const catalog = await call('settings_catalog', {});
  assert.equal(catalog.ok?.length, 119, JSON.stringify(catalog).slice(0, 200));
  assert.deepEqual(Object.keys(catalog.ok[0]), ['key', 'value_type', 'default', 'category', 'help', 'range', 'choices', 'verified', 'since_buildid']);

  await waitForState('stopped');
  const view = await call('settings_get', { id });
  assert.equal(view.ok?.server_running, false, JSON.stringify(view));
  const values = Object.fromEntries(view.ok.entries.map((entry) => [entry.key, entry.value]));
  assert.equal(values.AdminPassword, '<redacted>');
  assert.equal(values.ServerPassword, '"join-me"');
  assert.equal(JSON.stringify(view).includes('e2e-old'), false);
});

test('a stopped server gets a new REST port and password, and is reached there at its next start', async () => {
  const saved = await call('settings_save', { id, changes: [{ key: 'RESTAPIPort', value: String(movedRest) }, { key: 'AdminPassword', value: 'e2e-new' }] });
  assert.deepEqual(saved.ok, { violations: [], violation_keys: [], applied: true, applies_on_restart: false }, JSON.stringify(saved));
  assert.match(readFileSync(ini, 'utf8'), new RegExp(`RESTAPIPort=${movedRest},AdminPassword="e2e-new"`));
  const profile = JSON.parse(readFileSync(join(data, 'instances', `${id}.json`), 'utf8'));
  assert.equal(profile.spec.ports.rest, movedRest);
  assert.equal(profile.spec.admin_password, 'e2e-new');

  assert.ok((await call('instance_start', { id })).ok !== undefined);
  // Running means Hostwarden's own REST probes answered on the new port with the new password.
  await waitForState('running');
  assert.equal((await restInfo(movedRest, 'e2e-new')).status, 200);
  assert.equal((await restInfo(movedRest, 'e2e-old')).status, 401);
});

test('the same kind of save while the server runs is refused and moves nothing', async () => {
  const files = () => Object.fromEntries(readdirSync(dirname(ini)).sort().map((name) => [name, readFileSync(join(dirname(ini), name), 'utf8')]));
  const before = files();
  const refused = await call('settings_save', { id, changes: [{ key: 'RESTAPIPort', value: String(movedRest + 1) }, { key: 'AdminPassword', value: 'e2e-third' }] });
  assert.match(refused.error ?? '', /^settings_save failed: invalid spec: alpha is running: RESTAPIPort and AdminPassword cannot be changed while a server process may still be using it\./);
  assert.equal(refused.error.includes('e2e-third'), false);
  assert.deepEqual(files(), before);

  const view = await call('settings_get', { id });
  assert.equal(view.ok?.server_running, true);
});
