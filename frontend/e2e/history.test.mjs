// End to end: the Overview's history charts over what the program's metrics.db holds. Two runs of a server, ten
// minutes each, twenty minutes apart, as the poll task stores them (one sample every 15 s): the line of each chart
// ends at the first run's last sample and starts again at the second's first, hovering the stretch between them
// reports no value, and the compact charts show their three value ticks.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { write } from './files.mjs';
import { acceptEula, launchBrowserOnDisplay, newPage, startProgram, stopProgram } from './launch.mjs';
import { until } from './poll.mjs';

const program = process.env.HOSTWARDEN_BIN;
const id = '0190a6e2-7c3d-7b1e-8f00-00000000b157';
const minute = 60_000;
const sampleMs = 15_000;
const cleanups = [];
let home;
let page;
let runs;
let shortRuns;
const shortStopId = '0190a6e2-7c3d-7b1e-8f00-00000000b158';

// The rows of one run from `from` to `to`, every 15 s, holding the given players, memory and FPS.
function runRows(from, to, players, rssMb, fps, instance = id) {
  const rows = [];
  for (let ts = from; ts <= to; ts += sampleMs) rows.push(`('${instance}', ${ts}, ${rssMb}, 1.5, ${players}, ${fps}, 16.6)`);
  return rows;
}

// metrics.db as the program makes it, with the rows in: the same tables, journal and schema version.
function writeMetrics(path, rows) {
  const sql = [
    'PRAGMA auto_vacuum = 2;',
    'PRAGMA journal_mode = WAL;',
    'CREATE TABLE metrics (instance TEXT NOT NULL, ts_ms INTEGER NOT NULL, rss_mb REAL, cpu_pct REAL, players INTEGER, serverfps REAL, frametime_ms REAL);',
    'CREATE INDEX idx_metrics_instance_ts ON metrics (instance, ts_ms);',
    'CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);',
    "INSERT INTO meta (key, value) VALUES ('schema_version', '1');",
    `INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) VALUES ${rows.join(', ')};`,
  ].join('\n');
  const made = spawnSync('sqlite3', [path], { input: sql, encoding: 'utf8' });
  assert.equal(made.status, 0, `sqlite3 failed: ${made.stderr}`);
}

before(async () => {
  assert.ok(program && existsSync(program), `HOSTWARDEN_BIN must name the built program (got ${program})`);
  home = mkdtempSync(join(tmpdir(), 'hostwarden-history-e2e-'));
  const data = join(home, 'data', 'com.hostwarden.app');
  const install = join(home, 'install');
  mkdirSync(install, { recursive: true });
  const spec = {
    admin_password: 'history-password', extra_launch_flags: [], id, install_dir: install, max_players: 8,
    name: 'Delta', ports: { game: 29211, query: 38115, rest: 29212 }, public_lobby: false, rss_restart_mb: null,
    schedule: [], slug: 'delta', update_policy: { announce_secs: 300, auto: false },
  };
  write(join(data, 'instances', `${id}.json`), JSON.stringify({ schema_version: 1, spec }, null, 2));
  const shortSpec = { ...spec, id: shortStopId, name: 'Echo', slug: 'echo', install_dir: join(home, 'install-echo'), ports: { game: 29221, query: 38125, rest: 29222 } };
  mkdirSync(shortSpec.install_dir, { recursive: true });
  write(join(data, 'instances', `${shortStopId}.json`), JSON.stringify({ schema_version: 1, spec: shortSpec }, null, 2));
  const now = Date.now();
  runs = [
    { from: now - 50 * minute, to: now - 40 * minute, players: 3 },
    { from: now - 20 * minute, to: now - 10 * minute, players: 5 },
  ];
  // Echo ran 25 minutes, stopped for 2 and ran 25 more.
  shortRuns = [
    { from: now - 55 * minute, to: now - 30 * minute, players: 2 },
    { from: now - 28 * minute, to: now - 3 * minute, players: 4 },
  ];
  writeMetrics(join(data, 'metrics.db'), [
    ...runs.flatMap((run) => runRows(run.from, run.to, run.players, 4, 60)),
    ...shortRuns.flatMap((run) => runRows(run.from, run.to, run.players, 4, 60, shortStopId)),
  ]);

  const { child, url } = await startProgram(program, home);
  cleanups.push(() => stopProgram(child));
  const browser = await launchBrowserOnDisplay(cleanups, '1280x900');
  page = await newPage(browser, { viewport: { width: 1240, height: 860 } });
  await page.goto(url);
  await acceptEula(page);
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
  if (home && !process.env.KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
});

// The pieces of each chart's line at the range, once it is drawn.
async function linePieces(range) {
  await page.getByRole('radio', { name: range }).click();
  const pieces = {};
  for (const chart of ['players', 'serverfps', 'rss_mb']) {
    const curve = page.getByTestId(`chart-${chart}`).locator('.recharts-area-curve');
    await curve.waitFor({ state: 'attached' });
    pieces[chart] = ((await curve.getAttribute('d')).match(/M/g) ?? []).length;
  }
  return pieces;
}

test('the charts break where the server was stopped and report nothing there', async () => {
  await page.getByTestId('server-row').filter({ hasText: 'Delta' }).click();
  await page.getByTestId('server-page').getByRole('heading', { name: 'Delta' }).waitFor();
  const players = page.getByTestId('chart-players');
  const tooltip = players.getByTestId('chart-tooltip');
  for (const range of ['24h', '1h']) {
    await page.getByRole('radio', { name: range }).click();
    for (const chart of ['players', 'serverfps', 'rss_mb']) {
      const curve = page.getByTestId(`chart-${chart}`).locator('.recharts-area-curve');
      await curve.waitFor({ state: 'attached' });
      const moves = (await curve.getAttribute('d')).match(/M/g) ?? [];
      assert.equal(moves.length, 2, `the ${chart} line at ${range} is drawn in ${moves.length} pieces`);
    }
    for (const chart of ['serverfps', 'rss_mb']) {
      const ticks = page.getByTestId(`chart-${chart}`).locator('.recharts-yAxis-tick-labels text');
      assert.equal(await ticks.count(), 3, `the ${chart} chart at ${range} shows ${await ticks.allTextContents()}`);
    }

    // The time axis runs from the first sample to the last across the grid; the places in between follow the time.
    const box = await players.locator('.recharts-cartesian-grid-horizontal').boundingBox();
    const first = runs[0].from;
    const last = runs[1].to;
    const xOf = (ts) => box.x + ((ts - first) / (last - first)) * box.width;
    const y = box.y + box.height / 2;
    await page.mouse.move(xOf((runs[0].from + runs[0].to) / 2), y);
    await tooltip.locator('.chart-tooltip-value', { hasText: /^3$/ }).waitFor();
    await page.mouse.move(xOf((runs[0].to + runs[1].from) / 2), y);
    let shown = [];
    await until(() => `no tooltip while hovering the stopped stretch at ${range} (shown: ${shown})`, async () => (shown = await tooltip.allTextContents()).length === 0);
    await page.mouse.move(xOf((runs[1].from + runs[1].to) / 2), y);
    await tooltip.locator('.chart-tooltip-value', { hasText: /^5$/ }).waitFor();
    await page.mouse.move(0, 0);
  }
});

test('a 2-minute stop breaks every chart at 1 h, 24 h and 7 d', async () => {
  await page.getByTestId('server-row').filter({ hasText: 'Echo' }).click();
  await page.getByTestId('server-page').getByRole('heading', { name: 'Echo' }).waitFor();
  for (const range of ['1h', '24h', '7d']) {
    let pieces;
    await until(() => `two pieces per line at ${range} (drawn: ${JSON.stringify(pieces)})`, async () => {
      pieces = await linePieces(range);
      return Object.values(pieces).every((count) => count === 2);
    }, { everyMs: 100 });
  }
});
