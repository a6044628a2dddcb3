// End to end: save and close while a backup of a running server is held inside its pre-backup save; the backup ends
// within the exit's wait for world operations.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { makeHome, alive, alivePids, holdABackup, archivesOf } from './exit_home.mjs';
import { until } from './poll.mjs';

test('save and close waits for a backup in flight before it stops anything', async () => {
  const home = makeHome('exit_backup_wait', (home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  const { hold, session, pid, log } = await holdABackup(home);
  session.call('app_shutdown').catch(() => {});
  await until('the exit to wait for the backup',
    () => /a world-mutating operation is in flight; waiting for it before stopping anything budget_secs=15/.test(log()));
  rmSync(hold); // The save answers, the backup archives and lets the install go, and only then do the stops begin.
  assert.equal((await session.exited).code, 0);
  await until('the server to stop', () => !alive(pid));
  alivePids.delete(pid);
  assert.equal(archivesOf(home.data, 'alpha').length, 1, 'the backup finished before the program left');
  assert.match(log(), /shutdown complete instances=2 clean=true interrupted_world_ops=0/);
  assert.doesNotMatch(log(), /still running when the app exited/);
  assert.doesNotMatch(log(), /still running at exit and has been abandoned/);
});
