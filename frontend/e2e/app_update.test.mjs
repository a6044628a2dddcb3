// End to end: the application's own update commands over the bridge. The status consumes the previous launch's
// attempt record once (removing the archive it names from the temporary folder); with this build's update origin
// out of reach the check fails in the command form, and the install from the build's own folder (not one unpacked
// from a release) ends with its own sentence before any server or file is touched; a cancel with no install running answers false. Then a whole install: a release that
// tools/release/make-test-release built is served by the fake release host, the program runs from a folder of the
// test's own, a fake game server is drained, the folder is swapped and the stub build starts once the program ended,
// holding none of the old program's descriptors: the bridge's port is free again and the open tab says Hostwarden closed.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { acceptEula, closeSession, openSession } from './launch.mjs';
import { fakeServerOf, layOutInstalledServer, portBase, write } from './files.mjs';
import { until } from './poll.mjs';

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

test('the window confirms the completed update once, and the status removed the archive it left', async () => {
  // The page asks for the status as it mounts, so the marker is its to consume: the title bar says so.
  await acceptEula(page);
  await page.getByTestId('updated-chip').getByText(`Updated to v${version}`).waitFor();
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
  // The build's folder is no program folder unpacked from a release: it is never swapped.
  assert.equal(installed.error, 'This copy of Hostwarden is managed by the system, so it cannot replace itself. Nothing was installed and no server was touched.');
  assert.deepEqual((await call('app_update_install_status')).ok, { kind: 'idle' });
  assert.deepEqual((await call('app_update_cancel')).ok, false);
  assert.deepEqual(readdirSync(temp).filter((name) => name.startsWith('Hostwarden-updater-')), []);
  assert.equal(existsSync(join(data, 'update-attempt.json')), false);
});

const repo = new URL('../../', import.meta.url).pathname;
const releaseHostOf = (program) => join(dirname(program), '..', 'tools', 'fake-release-host', 'fake-release-host');
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// Each open descriptor of a process, as "<fd> -> <what it names>", in descriptor order.
const descriptorsOf = (pid) =>
  readdirSync(`/proc/${pid}/fd`).map(Number).sort((a, b) => a - b).flatMap((fd) => {
    try { return [`${fd} -> ${readlinkSync(`/proc/${pid}/fd/${fd}`)}`]; } catch { return []; } // closed meanwhile
  });

// Whether a listener can take the port on loopback now (it is given back at once).
const portFree = (port) => new Promise((resolve) => {
  const server = createServer();
  server.once('error', () => resolve(false));
  server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
});

// A CA and a certificate for updates.test, as the C++ tests' support makes them.
function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Hostwarden Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=updates.test']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=DNS:updates.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
  return { ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') };
}

async function startReleaseHost(root, certs, dir) {
  const portFile = join(dir, 'port');
  const host = spawn(releaseHostOf(program), ['--root', root, '--cert', certs.cert, '--key', certs.key, '--port-file', portFile, '--log', join(dir, 'requests.log')],
    { stdio: 'ignore' });
  await until('the release host to write its port', () => existsSync(portFile), { everyMs: 10 });
  return { host, port: Number(readFileSync(portFile, 'utf8')) };
}

test('an install drains the server, swaps the program folder and starts the new build after this one ended', async () => {
  const fakeServer = fakeServerOf(program);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  // The program runs from a folder of its own: a hard link, so the folder can be swapped without a copy. It lies
  // beside the build's program, on the same file system.
  const base = mkdtempSync(join(dirname(program), 'e2e-app-update-'));
  const releaseHome = join(base, 'home');
  const programFolder = join(base, 'program');
  mkdirSync(programFolder, { recursive: true });
  linkSync(program, join(programFolder, 'hostwarden'));
  writeFileSync(join(programFolder, '.hostwarden-program'), '');
  const updateData = join(releaseHome, 'data', 'com.hostwarden.app');
  const updateTemp = join(releaseHome, 'tmp');
  mkdirSync(updateTemp, { recursive: true });
  let host;
  let session;
  let serverPid;
  try {
    const keys = join(base, 'keys');
    mkdirSync(keys);
    execFileSync('minisign', ['-G', '-W', '-p', join(keys, 'k.pub'), '-s', join(keys, 'k.sec')], { stdio: 'ignore' });
    const root = join(base, 'root');
    const stubLog = join(base, 'stub.log');
    const pin = execFileSync(join(repo, 'tools', 'release', 'make-test-release'), ['--out', root, '--version', '99.0.0', '--secret-key', join(keys, 'k.sec'),
      '--public-key', join(keys, 'k.pub'), '--stub-log', stubLog, '--stub-hold', '--notes', 'The e2e release'], { encoding: 'utf8' }).trim();
    const certs = makeCertificates(join(base, 'certs'));
    const started = await startReleaseHost(root, certs, base);
    host = started.host;
    const config = join(base, 'update-test.json');
    writeFileSync(config, JSON.stringify({
      origin: 'https://updates.test', pubkey: readFileSync(join(keys, 'k.pub')).toString('base64'), pins: pin, ca_file: certs.ca,
      connect_to: [`updates.test:443:127.0.0.1:${started.port}`],
    }));

    // One installed server, started by the program, for the drain to stop.
    const id = '0190a6e2-7c3d-7b1e-8f00-00000000f101';
    const install = join(releaseHome, 'alpha');
    const first = portBase('app_update');
    const ports = { game: first, query: first + 1, rest: first + 2 };
    layOutInstalledServer(install, { fakeServer, password: 'e2e-update', restPort: ports.rest });
    const spec = {
      admin_password: 'e2e-update', extra_launch_flags: [], id, install_dir: install, max_players: 8, name: 'Alpha', ports, public_lobby: false,
      rss_restart_mb: null, schedule: [], slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
    };
    write(join(updateData, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));

    process.env.TMPDIR = updateTemp;
    process.env.HOSTWARDEN_UPDATE_TEST_CONFIG = config;
    try {
      session = await openSession(join(programFolder, 'hostwarden'), releaseHome);
    } finally {
      process.env.TMPDIR = temp;
      delete process.env.HOSTWARDEN_UPDATE_TEST_CONFIG;
    }
    const exited = new Promise((resolve) => session.child.once('exit', (code) => resolve(code)));
    const invoke = (name, args = {}) => session.page.evaluate(
      ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })), [name, args]);

    assert.deepEqual((await invoke('app_update_check')).ok, { current: version, available: '99.0.0', notes: 'The e2e release' });
    assert.deepEqual(await invoke('instance_start', { id }), { ok: null });
    let state;
    await until(() => `the server to run (it is ${state})`,
      async () => /running/i.test((state = JSON.stringify((await invoke('instances_list')).ok?.find((row) => row.spec.id === id)?.state))), { everyMs: 100 });
    serverPid = JSON.parse(readFileSync(join(updateData, 'instances', `${id}.runtime`), 'utf8')).pid;

    const bridgePort = Number(new URL(session.url).port);
    invoke('app_update_install').catch(() => {}); // The program ends before it answers.
    assert.equal(await exited, 0);
    assert.equal(alive(serverPid), false, 'the drain stopped the server');
    assert.ok(readFileSync(join(install, 'logs', 'server.log'), 'utf8').includes('World saved.'));

    let log = '';
    await until(() => `the new build to start once the old one ended (its log: ${JSON.stringify(log)})`,
      () => (log = existsSync(stubLog) ? readFileSync(stubLog, 'utf8') : '').includes('old pid gone'), { everyMs: 20 });
    assert.equal(log, 'args: [--headless]\nold pid gone: yes\n');
    // The new build holds its standard streams and the script it runs, nothing of the old program's: no socket of
    // the bridge, no pipe of a server.
    const stubPid = Number(readFileSync(`${stubLog}.pid`, 'utf8'));
    assert.ok(alive(stubPid), 'the new build waits for the test to look at it');
    const held = descriptorsOf(stubPid).filter((entry) => !/^[012] -> /.test(entry));
    assert.deepEqual(held.filter((entry) => !entry.endsWith(` -> ${join(programFolder, 'hostwarden')}`)), [], `the new build holds ${JSON.stringify(descriptorsOf(stubPid))}`);
    assert.equal(await portFree(bridgePort), true, `the old bridge port ${bridgePort} is free`);
    await session.page.getByTestId('install-overlay').getByRole('heading', { name: 'Hostwarden has closed' }).waitFor();
    writeFileSync(`${stubLog}.release`, ''); // The new build ends on its own now.
    assert.match(readFileSync(join(programFolder, 'hostwarden'), 'utf8'), /^#!\/bin\/sh/);
    assert.ok(existsSync(join(programFolder, 'README')));
    const marker = readFileSync(join(updateData, 'update-attempt.json'), 'utf8');
    assert.match(marker, new RegExp(`^\\{"from":"${version.replace(/\./g, '\\.')}","to":"99\\.0\\.0","staged_installer":"${updateTemp}/Hostwarden-updater-99\\.0\\.0-[A-Za-z0-9]{6}\\.tar\\.gz"\\}$`));
    assert.deepEqual(readdirSync(base).filter((name) => name.startsWith('program.update-')), []);
  } finally {
    await closeSession(session ?? {}).catch(() => {});
    if (serverPid && alive(serverPid)) process.kill(serverPid, 'SIGKILL');
    host?.kill('SIGKILL');
    if (!process.env.KEEP_E2E_HOME) rmSync(base, { recursive: true, force: true });
  }
});
