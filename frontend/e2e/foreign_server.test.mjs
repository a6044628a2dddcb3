// End to end: an instance whose install a server started outside Hostwarden is serving. The start-up marks it
// Broken naming that server; Install, Verify, Update and backup_now are refused the same way, and nothing is
// written to the install or the backup folder. A stored task whose cron expression this build refuses (accepted by
// older builds) reaches the window once as a notice and is marked in the Schedule tab.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { after, before, test } from 'node:test';
import { acceptEula, closeSession, openSession, openTab } from './launch.mjs';
import { bootInstalledServer, fakeServerOf, fakeSteamcmdOf, layOutInstalledServer, placeFakeSteamcmd, portBase, write } from './files.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const fakeServer = fakeServerOf(program);
const fakeSteamcmd = fakeSteamcmdOf(program);
const id = '0190a6e2-7c3d-7b1e-8f00-0000000f0001';
const taskId = '0190a6e2-7c3d-7b1e-8f00-0000000f00aa';
const world = '0123456789abcdef0123456789abcdef';
const password = 'e2e-foreign-password';

let home;
let data;
let install;
let server;
let session;
let installFiles;

// Every file under `folder` with its size and modification time, so that any write shows.
function filesOf(folder) {
  const out = {};
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else {
        const stat = statSync(path);
        out[relative(folder, path)] = `${stat.size} ${stat.mtimeMs}`;
      }
    }
  };
  walk(folder);
  return out;
}

const call = (name, args) =>
  session.page.evaluate(
    ([name, args]) => globalThis.__hostwardenBridge.invoke(name, args).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [name, args],
  );

async function stateOf() {
  const list = await call('instances_list', {});
  return list.ok?.find((row) => row.spec.id === id)?.state;
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  assert.ok(existsSync(fakeServer), `the fake game server must be built (looked for ${fakeServer})`);
  assert.ok(existsSync(fakeSteamcmd), `the fake SteamCMD must be built (looked for ${fakeSteamcmd})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-foreign-e2e-'));
  data = join(home, 'data', 'com.hostwarden.app');
  install = join(home, 'alpha');
  const base = portBase('foreign_server');
  const ports = { game: base, query: base + 1, rest: base + 2 };
  layOutInstalledServer(install, { fakeServer, password, restPort: ports.rest });
  write(join(install, 'Pal', 'Saved', 'SaveGames', '0', world, 'Level.sav'), 'FAKE-PALWORLD-LEVEL\nthe live world\n');
  const spec = {
    admin_password: password, extra_launch_flags: [], id, install_dir: install, max_players: 8, name: 'Alpha', ports,
    public_lobby: false, rss_restart_mb: null, slug: 'alpha', update_policy: { announce_secs: 300, auto: false },
    schedule: [{ id: taskId, cron: '*/90 * * * *', action: 'Backup', enabled: true }],
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  // SteamCMD as the program installs it, with the fake in its place and a newer build on offer: were any of the
  // SteamCMD work let through, it would rewrite the install.
  placeFakeSteamcmd(data, fakeSteamcmd, `public_buildid=200\nserver_binary=${fakeServer}\n`);

  // The server runs before Hostwarden does, started by someone else from the instance's install.
  server = await bootInstalledServer(install);
  installFiles = filesOf(install);
  session = await openSession(program, home);
  await acceptEula(session.page);
});

after(async () => {
  await closeSession(session ?? {});
  await server?.stop();
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

const naming = `a PalServer process outside Hostwarden's control is already running against alpha (it answers this instance's REST port and has world ${world} open).`;
const served = `${naming} Stop it before Hostwarden can manage this instance.`;

test('SteamCMD work and a backup over the served install are refused naming the server, and nothing is written', async () => {
  let state;
  await until(() => `alpha to load Broken (it is ${JSON.stringify(state)})`, async () => (state = await stateOf())?.state === 'broken');
  assert.deepEqual(state, { state: 'broken', reason: served });

  const refusals = [
    ['instance_install', 'Install'],
    ['instance_verify', 'Update'],
    ['instance_update', 'Update'],
    ['instance_update_now', 'Update'],
    ['backup_now', 'back up'],
  ];
  // The page gets the refusal's opening (long failure texts are cut for the wire); it names the server.
  for (const [command, verb] of refusals) {
    const answer = await call(command, { id });
    assert.ok(answer.error?.includes(`refusing to ${verb} alpha: ${naming}`), `${command}: ${JSON.stringify(answer)}`);
  }
  assert.deepEqual(filesOf(install), installFiles, 'nothing was written to the install');
  const backups = join(data, 'backups');
  assert.deepEqual(existsSync(backups) ? readdirSync(backups, { recursive: true }) : [], [], 'nothing was written to the backup folder');
  assert.deepEqual(await stateOf(), { state: 'broken', reason: served }, 'the reason that names the server is kept');
});

test('a stored task whose cron expression this build refuses reaches the window once and is marked in the Schedule tab', async () => {
  const { page } = session;
  const schedule = await call('schedule_get', { id });
  const refused = schedule.ok?.[0]?.refused ?? '';
  assert.match(refused, /^This task never runs: invalid cron expression \*\/90 \* \* \* \*: the minutes field has the step 90, outside 1-\d+\. Delete it and add it again with an expression this build accepts\.$/);

  await page.getByTestId('server-card').click();
  const rail = page.getByLabel('Recent events');
  const notice = rail.getByText(/^The scheduled backup task of alpha never runs: invalid cron expression \*\/90 \* \* \* \*: /);
  await notice.first().waitFor();
  assert.equal(await notice.count(), 1, 'told once');
  await openTab(page, 'Schedule');
  const mark = page.getByTestId('task-row-error');
  await mark.waitFor();
  assert.equal(await mark.textContent(), refused);
});
