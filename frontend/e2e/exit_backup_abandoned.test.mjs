// End to end: save and close while a backup of a running server is held inside its pre-backup save past the exit's
// wait for world operations: the backup is reported as abandoned, and the stops go on.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { makeHome, alive, alivePids, holdABackup } from './exit_home.mjs';
import { until } from './poll.mjs';

test('save and close reports a backup that outlasts its wait and stops the servers as usual', async () => {
  const home = makeHome('exit_backup_abandoned', (home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  const { hold, session, pid, log } = await holdABackup(home);
  session.call('app_shutdown').catch(() => {});
  await until('the wait for the backup to end', () => /still running at exit and has been abandoned; its staging directory is still on disk/.test(log()));
  rmSync(hold); // The stops go on as usual.
  assert.equal((await session.exited).code, 0);
  await until('the server to stop', () => !alive(pid));
  alivePids.delete(pid);
  assert.match(log(), new RegExp(`a restore, migration or WorldOption repair was still running when the app exited instance=${home.alpha.id}`));
  assert.match(log(), /shutdown complete instances=2 clean=true interrupted_world_ops=1/);
  const warned = log().indexOf('still running when the app exited');
  assert.ok(warned >= 0 && warned < log().indexOf('shutdown complete'), 'the warning comes before the total');
});
