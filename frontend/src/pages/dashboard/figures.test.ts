import { describe, expect, it } from 'vitest';
import { fixture } from '../../test/fixtures';
import type { InstanceRow, State } from '../../lib/types.gen';
import type { InstanceMetrics } from '../../stores/event-store';
import { brokenHeadline, steamUnreachableText } from '../../instances/state';
import { cardSubtitle, dashboardTotals, formatCombinedRss, gameModeLabel, headerDescription, initialOf, progressLine, updateAllToast } from './figures';

const base = fixture<InstanceRow>('instance_row.json');
// One state of each kind, as the back end writes them.
const states = [...new Map(Object.values(fixture<Record<string, State>>('instance_states.json')).map((s) => [s.state, s])).values()];
const rowWith = (id: string, state: State): InstanceRow => ({ ...base, spec: { ...base.spec, id, name: id }, state });
const metricsOf = (players: number, rss: number | null): InstanceMetrics => ({ latest: { type: 'metrics', serverfps: 60, players, uptime: 1, rss_mb: rss }, rssHistory: [] });

describe('dashboard totals', () => {
  it('counts every state as the strip shows it, and the updates of listed servers only', () => {
    const rows = states.map((state, index) => rowWith(`i${index}`, state));
    const metrics: Record<string, InstanceMetrics> = {};
    rows.forEach((row) => (metrics[row.spec.id] = metricsOf(2, 700)));
    // An update flag of an instance the list no longer has (deleted elsewhere) is not counted.
    const totals = dashboardTotals(rows, metrics, { i0: {}, i1: {}, gone: {} });
    // One running row among every state; stopped, crashed, crash loop and broken are startable.
    expect(totals).toEqual({ running: 1, startable: 4, players: 2, updates: 2, rssMb: 700, rows: 10 });
    // A running row without metrics counts 0.
    expect(dashboardTotals([rowWith('x', { state: 'running', health: 'healthy', detail: null })], {}, {}).players).toBe(0);
  });

  it.each([
    [1536, '1.5 GB'],
    [1023.6, '1024 MB'],
    [0, '0 MB'],
    [1024, '1.0 GB'],
  ])('combined RSS %s MiB reads %s', (mb, text) => expect(formatCombinedRss(mb)).toBe(text));

  it('describes the page', () => {
    expect(headerDescription({ running: 2, startable: 0, players: 5, updates: 1, rssMb: 0, rows: 3 }, false)).toBe('2 running · 5 players on · 1 update waiting');
    expect(headerDescription({ running: 0, startable: 0, players: 0, updates: 2, rssMb: 0, rows: 3 }, false)).toBe('0 running · 0 players on · 2 updates waiting');
    expect(headerDescription({ running: 0, startable: 0, players: 0, updates: 0, rssMb: 0, rows: 0 }, true)).toBe('No servers installed on this machine yet.');
  });
});

describe('card texts', () => {
  it('joins the subtitle from what is known', () => {
    const row = { ...base, spec: { ...base.spec, ports: { game: 8211, query: 27015, rest: 8212 } }, installed_buildid: '1234' };
    expect(cardSubtitle(row, 'PvP Hardcore', '0.6.1')).toBe(':8211 · PvP Hardcore · build 1234 · 0.6.1');
    expect(cardSubtitle({ ...row, installed_buildid: null }, null, null)).toBe(':8211');
    expect(gameModeLabel(undefined)).toBeNull();
    expect(gameModeLabel([{ key: 'bIsPvP', value: 'False' }])).toBe('Co-op');
    expect(gameModeLabel([{ key: 'bIsPvP', value: 'True' }, { key: 'bHardcore', value: 'True' }])).toBe('PvP Hardcore');
    expect(gameModeLabel([{ key: 'bHardcore', value: 'True' }])).toBe('Co-op Hardcore');
  });

  it.each([
    ['downloading', 3.2 * 1024, 11.8 * 1024, 27.4, 0, 16_001, 4.25, 'Downloading · 3.2 / 11.8 GB · 27% · Steam has gone quiet'],
    ['downloading', 1024, 2048, 50, 0, 15_000, 4.25, 'Downloading · 1.0 / 2.0 GB · 50% · 4.3 MB/s'],
    ['verifying', 0, 0, 45, 0, 1000, null, 'Verifying · 45%'],
    ['downloading', 10, 20, 140, 0, 1000, null, 'Downloading · 0.0 / 0.0 GB · 100%'],
  ])('progress of %s %s/%s MB at %s%% reads as expected', (stage, downloaded, total, pct, ts, now, rate, text) =>
    expect(progressLine({ type: 'install_progress', stage, pct, downloaded_mb: downloaded, total_mb: total }, ts, now, rate)).toBe(text),
  );

  it('names an unreachable Steam only for the failures that mean it', () => {
    expect(brokenHeadline('Failed to fetch SteamCMD: timeout')).toBe(steamUnreachableText);
    expect(brokenHeadline('install: DNS error resolving host')).toBe(steamUnreachableText);
    expect(brokenHeadline('SteamCMD exited with status 8')).toBe(steamUnreachableText);
    expect(brokenHeadline('the install folder is not writable')).toBeNull();
  });

  it('takes the initial and words the update-all toast', () => {
    expect([initialOf('  alpha'), initialOf('   '), initialOf('ñu')]).toEqual(['A', '?', 'Ñ']);
    expect(updateAllToast(2, 3)).toBe('Update dispatched for 2 of 3 servers');
    expect(updateAllToast(3, 3)).toBe('Update dispatched for 3 servers');
    expect(updateAllToast(1, 1)).toBe('Update dispatched for 1 server');
  });
});
