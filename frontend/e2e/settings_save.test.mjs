// End to end: the settings pane's save through the real program's bridge keeps every field of app.json that the
// pane does not edit.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';

const program = process.env.HOSTWARDEN_BIN;
const instance = '0190a6e2-7c3d-7b1e-8f00-0000000000c3';
let home;
let appJson;
let child;
let browser;
let page;

// Every field set, the ones the pane never shows among them.
const before_ = {
  schema_version: 1,
  discord_webhook_url: null,
  notifications_enabled: false,
  backup_root: null,
  keep_last: 4,
  metrics_retention_days: 9,
  update_check_minutes: 0,
  auto_firewall: false,
  lan_probe_target: '192.0.2.7',
  beta_channel: false,
  auto_update_check: false,
  crash_reports: false,
  analytics: false,
  launch_at_startup: false,
  auto_start_servers: false,
  console_window_mode: 'minimised',
  instances: {
    [instance]: {
      auto_restart: false, notify_backup: false, notify_crash: true, notify_joins: true, notify_update: false,
      paldefender_tag: '[HW]', webhook_override: null, later: 1,
    },
  },
  eula_accepted: { version: '1.2', at_utc_ms: 5 },
  future_key: [1, 2],
};

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-e2e-settings-save-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  mkdirSync(data, { recursive: true });
  appJson = join(data, 'app.json');
  writeFileSync(appJson, JSON.stringify(before_));
  ({ child, browser, page } = await openSession(program, home));
});

after(async () => {
  await closeSession({ child, browser });
  if (home) rmSync(home, { recursive: true, force: true });
});

test('saving the settings as the pane does keeps the fields it does not edit and takes the ones it sends', async () => {
  const saved = await page.evaluate(async () => {
    const { invoke } = globalThis.__hostwardenBridge;
    const settings = await invoke('appsettings_get');
    return invoke('appsettings_save', { settings: { ...settings, keep_last: 7 } });
  });
  assert.equal(saved.keep_last, 7);
  const after_ = JSON.parse(readFileSync(appJson, 'utf8'));
  assert.equal(after_.keep_last, 7);
  for (const key of ['lan_probe_target', 'instances', 'eula_accepted', 'future_key', 'console_window_mode', 'update_check_minutes']) {
    assert.deepEqual(after_[key], before_[key], key);
  }
});
