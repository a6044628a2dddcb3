// End to end: a program Hostwarden starts for the operator holds nothing of Hostwarden's but its standard streams.
// With a browser session connected (its HTTP and WebSocket connections open on the bridge), the folder reveal starts
// the file manager through xdg-open, which, without a desktop here, hands the folder to $BROWSER: a stand-in first
// on PATH that lists the descriptors it was started with. A bridge socket among them would keep the port taken and
// the tab's connection open after Hostwarden ended.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeSession, openSession } from './launch.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;

let home;
let standIns;
let records;
let session;
const saved = {};

// A program that records, under $HW_RECORD_DIR, its arguments and then (as the sign that it is done) the
// descriptors it passes on, as the ls it starts lists its own: what the shell holds without close-on-exec.
const recorder = `#!/bin/sh
printf '%s\\n' "$@" > "$HW_RECORD_DIR/$$.args"
ls -l /proc/self/fd > "$HW_RECORD_DIR/$$.fds.tmp"
mv "$HW_RECORD_DIR/$$.fds.tmp" "$HW_RECORD_DIR/$$.fds"
`;

// The descriptors of one record beyond the standard streams, "<fd> -> <what it names>", without the folder ls
// reads them from.
function extraDescriptors(record) {
  return readFileSync(join(records, record), 'utf8')
    .split('\n')
    .map((line) => line.match(/ (\d+) -> (.*)$/))
    .filter((match) => match && Number(match[1]) > 2 && !/^\/proc\/\d+\/fd$/.test(match[2]))
    .map((match) => `${match[1]} -> ${match[2]}`);
}

const environment = {
  PATH: () => `${standIns}:${process.env.PATH}`,
  BROWSER: () => 'hw-record',
  HW_RECORD_DIR: () => records,
  // xdg-open takes the generic way, which ends at $BROWSER, only outside a known desktop.
  XDG_CURRENT_DESKTOP: null,
  DESKTOP_SESSION: null,
  KDE_FULL_SESSION: null,
  GNOME_DESKTOP_SESSION_ID: null,
  DBUS_SESSION_BUS_ADDRESS: null,
};

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-children-e2e-'));
  standIns = join(home, 'bin');
  records = join(home, 'records');
  mkdirSync(standIns, { recursive: true });
  mkdirSync(records, { recursive: true });
  writeFileSync(join(standIns, 'hw-record'), recorder);
  chmodSync(join(standIns, 'hw-record'), 0o755);
  for (const [name, value] of Object.entries(environment)) {
    saved[name] = process.env[name];
    if (value === null) delete process.env[name];
    else process.env[name] = value();
  }
  try {
    session = await openSession(program, home);
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
});

after(async () => {
  await closeSession(session ?? {});
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

test('the file manager started for a folder reveal holds only its standard streams', async () => {
  const folder = join(home, 'data', 'com.hostwarden.app');
  const revealed = await session.page.evaluate(
    (path) => globalThis.__hostwardenBridge.invoke('path_reveal', { path }).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    folder,
  );
  assert.deepEqual(revealed, { ok: null });
  const record = await until('the stand-in file manager to record what it holds', () => readdirSync(records).find((name) => name.endsWith('.fds')));
  const pid = record.slice(0, -'.fds'.length);
  assert.equal(readFileSync(join(records, `${pid}.args`), 'utf8'), `${folder}\n`);
  assert.deepEqual(extraDescriptors(record), []);
});
