// End to end: the ordinary ways out of the real program with a server the instance manager started from the fake
// game server. Keep running leaves the server up for the next launch to adopt, save and close stops it, and the
// session's end (SIGTERM) saves and shuts it down over its REST API before the program exits with status 0.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { makeHome, open, waitUntilRunning, serverLog, appLog, count, recordedPid, alive, alivePids } from './exit_home.mjs';
import { until } from './poll.mjs';

test('keep running leaves the server up for the next launch, and save and close then stops it', async () => {
  const { home, data, alpha } = makeHome('exit');
  const first = await open(home);
  assert.deepEqual(await first.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(first.call, alpha.id);
  const pid = recordedPid(data, alpha.id);
  alivePids.add(pid);

  assert.deepEqual(await first.call('app_exit_ack'), { value: false }, 'no prompt is out');
  const kept = await first.call('app_close_keep_running');
  assert.ok(kept.value === true || kept.error, `keep running went ahead (${JSON.stringify(kept)})`);
  const gone = await first.exited;
  assert.equal(gone.code, 0);
  await first.browser.close();
  assert.ok(alive(pid), 'the server outlives the program');
  assert.equal(count(serverLog(alpha), 'World saved.'), 1, 'one save for the one live world');
  assert.match(appLog(home), /closing Hostwarden and leaving every server running; the next launch reattaches to them saved=1/);

  const second = await open(home);
  await waitUntilRunning(second.call, alpha.id);
  const closed = await second.call('app_shutdown');
  assert.ok(closed.value === true || closed.error, `save and close went ahead (${JSON.stringify(closed)})`);
  assert.equal((await second.exited).code, 0);
  await until('save and close to stop the server', () => !alive(pid));
  alivePids.delete(pid);
  // Both were normal exits: the cancellations that end the background tasks are no errors.
  assert.deepEqual(appLog(home).split('\n').filter((line) => /\bERROR\b/.test(line)), []);
});

test('the session end saves and shuts the server down over its REST API, then exits with 0', async () => {
  const { home, alpha } = makeHome('exit');
  const session = await open(home);
  assert.deepEqual(await session.call('instance_start', { id: alpha.id }), { value: null });
  await waitUntilRunning(session.call, alpha.id);
  session.child.kill('SIGTERM');
  session.child.kill('SIGTERM'); // A second one is logged and ignored.
  assert.equal((await session.exited).code, 0);
  const log = serverLog(alpha);
  assert.ok(log.includes('World saved.'), log);
  assert.ok(log.includes('Host machine is shutting down. Saving and stopping now.'), log);
  assert.ok(log.includes('The server will shut down in 0 seconds.'), log);
  assert.match(appLog(home), /session-end drain finished inside the budget claimed=true flushed=1/);
});
