// End to end: the Backups view's commands over the real program's bridge. The data folder is seeded with one
// instance whose install holds a stopped world; backup_now archives it cold and backups_list shows the archive.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
const id = '0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b';
const worldGuid = '0123456789abcdef0123456789abcdef';

let home;
let child;
let browser;
let page;

function seedInstance() {
  const install = join(home, 'server');
  const world = join(install, 'Pal', 'Saved', 'SaveGames', '0', worldGuid);
  mkdirSync(join(world, 'Players'), { recursive: true });
  writeFileSync(join(world, 'Level.sav'), 'level data '.repeat(1000));
  writeFileSync(join(world, 'Players', '00000000000000000000000000000001.sav'), 'player');
  const instances = join(home, 'data', 'com.hostwarden.app', 'instances');
  mkdirSync(instances, { recursive: true });
  const spec = {
    admin_password: 'e2e-s3cret',
    extra_launch_flags: [],
    id,
    install_dir: install,
    max_players: 16,
    name: 'Alpha',
    ports: { game: 18211, query: 37015, rest: 18212 },
    public_lobby: false,
    rss_restart_mb: null,
    schedule: [],
    slug: 'alpha',
    update_policy: { announce_secs: 600, auto: false },
  };
  writeFileSync(join(instances, `${id}.json`), JSON.stringify({ schema_version: 1, spec }));
}

// The command's answer, or its failure text.
function call(command, args) {
  return page.evaluate(
    ([name, payload]) => globalThis.__hostwardenBridge.invoke(name, payload).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [command, args],
  );
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-backups-'));
  seedInstance();
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

test('backup_now archives the stopped world and backups_list shows it', async () => {
  assert.deepEqual(await call('backups_list', { id }), { ok: [] }, 'an instance that never took a backup');

  const made = await call('backup_now', { id });
  assert.ok(made.ok, `backup_now answered ${JSON.stringify(made)}`);
  assert.deepEqual(Object.keys(made.ok), ['path', 'slug', 'world_guid', 'buildid', 'created_utc_ms', 'file_count', 'total_bytes', 'archive_bytes']);
  assert.equal(made.ok.slug, 'alpha');
  assert.equal(made.ok.world_guid, worldGuid);
  assert.equal(made.ok.file_count, 2);
  assert.equal(made.ok.total_bytes, 11006);
  assert.ok(made.ok.archive_bytes > 0);
  const folder = join(home, 'data', 'com.hostwarden.app', 'backups', 'alpha');
  assert.deepEqual(readdirSync(folder), [made.ok.path.split('/').at(-1)], 'one finished archive, no working file');

  assert.deepEqual(await call('backups_list', { id }), { ok: [made.ok] });
});

test('the backup commands refuse an unknown instance and a malformed id', async () => {
  const other = '0190a6e2-7c3d-7b1e-8f00-1234567890ab';
  assert.deepEqual(await call('backups_list', { id: other }), { error: `backups_list failed: invalid spec: unknown instance ${other}` });
  assert.deepEqual(await call('backup_now', { id: other }), { error: `backup_now failed: invalid spec: unknown instance ${other}` });
  assert.match((await call('backup_now', { id: 'abc' })).error, /^parse instance id failed: /);
});
