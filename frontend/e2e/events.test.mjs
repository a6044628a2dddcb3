// End to end: the live event stream of the real program. A notice from the start arrives first on the window's
// channel once it subscribes, and metrics.db is opened by the setup step.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, launchBrowser, startProgram } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
let home;
let child;
let url;
let browser;

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-events-'));
  // A saved server whose profile cannot be read: the start skips it and tells the window why.
  const instances = join(home, 'data', 'com.hostwarden.app', 'instances');
  mkdirSync(instances, { recursive: true });
  writeFileSync(join(instances, '0190a6e2-7c3d-7b1e-8f00-1234567890ab.json'), '{ not json');
  ({ child, url } = await startProgram(program, home));
  browser = await launchBrowser();
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a notice from the start reaches the first subscriber, and unsubscribing ends the stream', async () => {
  const page = await browser.newPage();
  await page.goto(url);
  await page.getByTestId('app-version').waitFor({ timeout: 10000 });
  const seen = await page.evaluate(async () => {
    const { Channel, invoke } = globalThis.__hostwardenBridge;
    const batches = [];
    const channel = new Channel((batch) => batches.push(batch));
    const subscription = await invoke('events_subscribe', { channel });
    for (let i = 0; i < 400 && batches.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    const unsubscribed = await invoke('events_unsubscribe', { subscription });
    const badId = await invoke('events_unsubscribe', { subscription: 'x' }).then(() => 'accepted', (error) => String(error));
    return { subscription, batches, unsubscribed, badId };
  });
  assert.equal(typeof seen.subscription, 'number');
  assert.ok(seen.batches.length >= 1, 'the held notice arrived');
  const first = seen.batches[0][0];
  assert.equal(first.kind.type, 'error');
  assert.equal(first.instance, '0190a6e2-7c3d-7b1e-8f00-1234567890ab');
  assert.match(first.kind.message, /^a saved server was skipped because its profile could not be read: /);
  assert.equal(seen.unsubscribed, null);
  assert.notEqual(seen.badId, 'accepted');
  assert.ok(existsSync(join(home, 'data', 'com.hostwarden.app', 'metrics.db')), 'the setup step opened metrics.db');
  await page.close();
});
