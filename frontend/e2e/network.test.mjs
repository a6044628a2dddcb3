// End to end: the network checks of the real program over the bridge. Which of an instance's ports are bound
// (against the fake game server the instance manager starts, and against sockets this test holds itself), what
// the lease record in upnp.json says, and the firewall as an unprivileged program sees it.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fakeServerOf, portBase, write } from './files.mjs';
import { acceptEula, closeSession, openSession, openTab } from './launch.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);

const alpha = '0190a6e2-7c3d-7b1e-8f00-0000000e7a01';
const beta = '0190a6e2-7c3d-7b1e-8f00-0000000e7a02';
const password = 'e2e-network-password';
// Ports of this file alone (files.mjs), so the end-to-end files can run side by side.
const base = portBase('network');
const alphaPorts = { game: base, query: base + 1, rest: base + 2 };
const betaPorts = { game: base + 3, query: base + 4, rest: base + 5 };
const leaseAt = Date.now() - 60000;
let home;
let child;
let browser;
let page;
const held = [];
// launch.mjs drops CAP_NET_ADMIN through setpriv; without it a root run could change this machine's firewall.
const unprivileged = existsSync('/usr/bin/setpriv') || process.getuid() !== 0;

const call = (name, args) =>
  page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then(
      (value) => ({ value }),
      (error) => (typeof error?.remedy === 'string' ? { error: String(error), remedy: error.remedy } : { error: String(error) })),
    [name, args],
  );

const specOf = (id, slug, install, ports) => ({
  admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8,
  name: slug, ports, public_lobby: false, rss_restart_mb: null,
  schedule: [], slug, update_policy: { announce_secs: 300, auto: false },
});

const listening = (server, port, host, options = {}) =>
  new Promise((resolve, reject) => server.once('error', reject).listen({ port, host, ...options }, () => resolve(server)));
const bound = (socket, port, address) => new Promise((resolve, reject) => socket.once('error', reject).bind(port, address, () => resolve(socket)));

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-network-e2e-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  const install = join(home, 'alpha');
  write(join(install, 'steamapps', 'appmanifest_2394010.acf'),
    '"AppState"\n{\n\t"appid"\t\t"2394010"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"PalServer"\n\t"buildid"\t\t"100"\n}\n');
  const bin = join(install, 'Pal', 'Binaries', 'Linux');
  mkdirSync(bin, { recursive: true });
  symlinkSync(fakeServer, join(bin, 'PalServer-Linux-Shipping'));
  write(join(install, 'Pal', 'Saved', 'Config', 'LinuxServer', 'PalWorldSettings.ini'),
    `[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword="${password}",RESTAPIEnabled=True,RESTAPIPort=${alphaPorts.rest})\n`);
  write(join(data, 'instances', `${alpha}.json`), JSON.stringify({ schema_version: 1, spec: specOf(alpha, 'alpha', install, alphaPorts) }, null, 2));
  write(join(data, 'instances', `${beta}.json`),
    JSON.stringify({ schema_version: 1, spec: specOf(beta, 'beta', join(home, 'beta'), betaPorts) }, null, 2));
  write(join(data, 'upnp.json'), JSON.stringify({ schema_version: 1, mapped_at_ms: { [beta]: leaseAt } }, null, 2));

  // Beta's ports, held here: its game port by a TCP listener only, its query and REST ports on IPv6 sockets alone.
  held.push(await listening(net.createServer(), betaPorts.game, '0.0.0.0'));
  held.push(await bound(dgram.createSocket({ type: 'udp6', ipv6Only: true }), betaPorts.query, '::1'));
  held.push(await listening(net.createServer(), betaPorts.rest, '::1', { ipv6Only: true }));

  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  if (page) await call('instance_force_stop', { id: alpha }).catch(() => {});
  await closeSession({ child, browser });
  for (const socket of held) socket.close();
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('a stopped server binds none of its ports, and a running one binds all three', async () => {
  const none = { game_udp_listening: false, query_udp_listening: false, rest_tcp_listening: false };
  assert.deepEqual(await call('port_listen_check', { id: alpha }), { value: none });

  assert.deepEqual(await call('instance_start', { id: alpha }), { value: null });
  let check;
  await until(() => `the REST port to listen (the check saw ${JSON.stringify(check)})`,
    async () => (check = (await call('port_listen_check', { id: alpha })).value)?.rest_tcp_listening, { everyMs: 100 });
  assert.deepEqual(check, { game_udp_listening: true, query_udp_listening: true, rest_tcp_listening: true });
  assert.deepEqual(await call('instance_force_stop', { id: alpha }), { value: null });
});

test('a TCP listener is no UDP socket, and sockets bound to IPv6 alone count', async () => {
  assert.deepEqual(await call('port_listen_check', { id: beta }), {
    value: { game_udp_listening: false, query_udp_listening: true, rest_tcp_listening: true },
  });
});

test('the UPnP status answers from the lease record alone', async () => {
  const asked = Date.now();
  const { value } = await call('upnp_status', { id: beta });
  const answered = Date.now();
  assert.deepEqual(Object.keys(value), ['mapped', 'lease_expires_ms', 'lease_remaining_ms', 'pending']);
  assert.equal(value.pending, null);
  assert.equal(value.mapped, true);
  assert.equal(value.lease_expires_ms, leaseAt + 14400000);
  // What is left of the lease at the moment the program answered, however long the tests before took.
  assert.ok(value.lease_remaining_ms >= leaseAt + 14400000 - answered && value.lease_remaining_ms <= leaseAt + 14400000 - asked,
    `${value.lease_remaining_ms} ms left, asked ${asked}, answered ${answered}`);
  assert.deepEqual(await call('upnp_status', { id: alpha }), { value: { mapped: false, lease_expires_ms: null, lease_remaining_ms: null, pending: null } });
  assert.deepEqual(await call('upnp_map', { id: '0190a6e2-7c3d-7b1e-8f00-0000000e7aff' }), { error: 'upnp_map failed: unknown instance' });
});

test('without the right to change the firewall the status is unknown and a change says what to run', {
  skip: !unprivileged && 'the program would hold the right to change this machine\'s firewall',
}, async () => {
  const status = (await call('firewall_status', { id: alpha })).value;
  assert.equal(status.status, 'unknown');
  assert.match(status.detail, /^the firewall rule table could not be read \(/);
  const applied = await call('firewall_apply', { id: alpha });
  assert.match(applied.error, /^firewall_apply failed: could not add firewall rule Hostwarden alpha game \(/);
  assert.match(applied.error, /\)\. If another table drops these ports \(this user cannot see\), the command alone will not open them\. Run this/,
    'it says the command may not be enough');
  assert.match(applied.error, /Run this in a terminal: sudo nft 'add table inet hostwarden\nadd chain inet hostwarden hostwarden-alpha-game /);
  assert.match(applied.error, new RegExp(`udp dport ${alphaPorts.query} accept comment "Hostwarden alpha query"'$`), 'the command reaches the window whole');
  const marker = 'Run this in a terminal: ';
  assert.equal(applied.remedy, applied.error.slice(applied.error.indexOf(marker) + marker.length), 'the command also travels as a field of its own');

  // In the window: the toast shows the sentence and the command in its box with Copy, and stays inside a small
  // window.
  const viewport = { width: 900, height: 560 };
  await page.setViewportSize(viewport);
  await acceptEula(page);
  await page.getByTestId('server-row').filter({ hasText: 'alpha' }).click();
  await openTab(page, 'Network');
  await page.getByRole('button', { name: 'Apply', exact: true }).click();
  const toast = page.locator('[data-sonner-toast]').filter({ has: page.getByTestId('command-box') });
  await toast.waitFor();
  assert.equal(await toast.getByTestId('command-box').textContent(), applied.remedy);
  await toast.getByRole('button', { name: 'Copy command' }).waitFor();
  // The toast slides in from below the window's edge: it has arrived once it stands still inside the window.
  let shown;
  await until(() => `the toast to stand inside the window (last seen at ${JSON.stringify(shown)})`, async () => {
    shown = await toast.boundingBox();
    return shown && shown.y >= 0 && shown.y + shown.height <= viewport.height;
  });
  const card = page.getByTestId('network-tab').getByTestId('command-box');
  assert.equal(await card.textContent(), applied.remedy, 'the card shows the same command');
});
