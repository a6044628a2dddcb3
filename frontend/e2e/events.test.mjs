// End to end: the live event stream of the real program. A notice from the start reaches the page's own stream
// and its banner, and metrics.db is opened by the setup step.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { acceptEula, closeSession, launchBrowser, newPage, startProgram } from './launch.mjs';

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

test('a notice from the start reaches the page’s stream and shows in the banner', async () => {
  const page = await newPage(browser);
  await page.goto(url);
  await acceptEula(page);
  const banner = page.getByTestId('skipped-banner');
  await banner.waitFor();
  assert.equal(
    await banner.locator('span').textContent(),
    '1 saved server could not be loaded and is hidden. See hostwarden.log (0190a6e2-7c3d-7b1e-8f00-1234567890ab.json).',
  );
  await banner.getByRole('button', { name: 'Dismiss' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.ok(existsSync(join(home, 'data', 'com.hostwarden.app', 'metrics.db')), 'the setup step opened metrics.db');

  // A subscription of its own replaces the page's; unsubscribing it ends only that one.
  const seen = await page.evaluate(async () => {
    const { Channel, invoke } = globalThis.__hostwardenBridge;
    const channel = new Channel(() => {});
    const subscription = await invoke('events_subscribe', { channel });
    const unsubscribed = await invoke('events_unsubscribe', { subscription });
    const badId = await invoke('events_unsubscribe', { subscription: 'x' }).then(() => 'accepted', (error) => String(error));
    return { subscription, unsubscribed, badId };
  });
  assert.equal(typeof seen.subscription, 'number');
  assert.equal(seen.unsubscribed, null);
  assert.notEqual(seen.badId, 'accepted');
  await page.close();
});
