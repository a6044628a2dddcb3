// End to end: a session end (SIGTERM) that meets a save and close under way, and one whose server hangs.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { makeHome, startHeldServer, stateOf, serverLog, appLog, alivePids } from './exit_home.mjs';
import { until } from './poll.mjs';

test('a session end during save and close waits for it and flushes nothing itself', async () => {
  // The fake server holds every REST request while the hold file names it, so save and close is still stopping
  // when the session ends, however slow this machine is.
  const made = makeHome('exit_session_end', (home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  const { home, alpha } = made;
  const { hold, session, pid } = await startHeldServer(made);
  session.call('app_shutdown').catch(() => {});
  await until('save and close to begin stopping the server', async () => /stopping/i.test(await stateOf(session.call, alpha.id)));
  session.child.kill('SIGTERM');
  await until('the session end to be logged', () => /flushing every live world before it kills us/.test(appLog(home)));
  rmSync(hold); // The held stop goes on, and the program leaves once it is done.
  assert.equal((await session.exited).code, 0);
  alivePids.delete(pid);
  const log = appLog(home);
  assert.match(log, /flushing every live world before it kills us claimed=false budget_secs=20/);
  // It waits for the graceful stop (within its own budget) and sends nothing itself.
  assert.doesNotMatch(log, /session-end drain finished inside the budget claimed=(true|false) flushed=[1-9]/);
  assert.ok(!serverLog(alpha).includes('Host machine is shutting down.'), 'no session-end request reached the server');
  assert.ok(serverLog(alpha).includes('World saved.'), 'save and close saved the world');
});

test('a flush whose server hangs ends within the budget and a second', async () => {
  // The fake server answers no REST request from the moment the hold file names it (it reads the file at each
  // request): the server runs, then hangs before the session ends, however slow this machine is.
  const made = makeHome('exit_session_end', (home) => `hang_pid_file=${join(home, 'hold.pid')}\n`);
  const { home } = made;
  const { session } = await startHeldServer(made);
  const sent = Date.now();
  session.child.kill('SIGTERM');
  const ended = await session.exited;
  assert.equal(ended.code, 0);
  console.log(`# the hanging flush ended the program ${ended.at - sent} ms after SIGTERM`);
  assert.ok(ended.at - sent < 21000 + 5000, `ended ${ended.at - sent} ms after SIGTERM`);
  assert.match(appLog(home), /the session-end flush ran out of budget/);
});
