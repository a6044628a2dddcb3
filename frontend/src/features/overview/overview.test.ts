import { formatSaveSize } from '../../lib/format';
import { describe, expect, it } from 'vitest';
import type { MetricPointDto, Spec, State, UiEvent, UiEventKind } from '../../lib/types.gen';
import { answerSpacingMs, breakGaps, highsAndLows, notRunningStretches, prepareSeries, thin, type ChartPoint } from './metrics-series';
import { headerButtons } from '../../pages/server-page/actions';
import { monogram } from '../../pages/server-page/server-page';
import { tabLabel } from '../../pages/server-page/tabs';
import { eventLevel, eventText, formatMemoryMb, formatRelative, formatUptime, recentEvents } from './texts';
import { tileTexts } from './tiles';

const at = (ts_ms: number | null, kind: UiEventKind, level?: UiEvent['level']): UiEvent => ({ ts_ms, instance: 'a', kind, level });
const noon = Date.UTC(2026, 0, 1, 12);

describe('overview formats', () => {
  it.each([
    [3725, '1h 2m'],
    [125, '2m'],
    [59, '59s'],
    [-4, '0s'],
    [3600, '1h 0m'],
  ])('uptime %s s reads %s', (s, text) => expect(formatUptime(s)).toBe(text));

  it.each([
    [4096, '4.0 GB'],
    [1023.4, '1023 MB'],
    [1024, '1.0 GB'],
  ])('memory %s MiB reads %s', (mb, text) => expect(formatMemoryMb(mb)).toBe(text));

  it.each([
    [1_048_063, '1023 KB'],
    [1_048_064, '1.0 MB'],
    [5 * 1_048_576 + 300_000, '5.3 MB'],
    [1024 * 1_048_576, '1.0 GB'],
  ])('save size %s bytes reads %s', (bytes, text) => expect(formatSaveSize(bytes)).toBe(text));

  it.each([
    [59_999, 'just now'],
    [60_000, '1 min ago'],
    [3_599_999, '59 min ago'],
    [3_600_000, '1 hour ago'],
    [7_200_000, '2 hours ago'],
    [86_400_000, '1 day ago'],
    [3 * 86_400_000, '3 days ago'],
    [-5_000, 'just now'],
  ])('%s ms ago reads %s', (elapsed, text) => expect(formatRelative(noon - elapsed, noon)).toBe(text));

  it.each(['Alpha', '  beta', '', '   '])('monogram of %j', (name) => expect(monogram(name)).toBe(name.trim() === '' ? '?' : name.trim()[0].toUpperCase()));
});

describe('recent events rail', () => {
  it.each<[UiEventKind, string | null, string]>([
    [{ type: 'player_joined', name: 'Kai' }, 'Kai joined', 'join'],
    [{ type: 'player_left', name: 'Kai' }, 'Kai left', 'leave'],
    [{ type: 'world_saved' }, 'World saved', 'save'],
    [{ type: 'command', command: 'broadcast', detail: 'hi all' }, 'Broadcast: "hi all"', 'cmd'],
    [{ type: 'command', command: 'kick', detail: 'Kai' }, 'Kicked player · Kai', 'cmd'],
    [{ type: 'command', command: 'ban', detail: '' }, 'Banned player', 'cmd'],
    [{ type: 'command', command: 'unban', detail: 'Kai' }, 'Unbanned player · Kai', 'cmd'],
    [{ type: 'command', command: 'stop_in', detail: '5 min' }, 'Scheduled stop · 5 min', 'cmd'],
    [{ type: 'command', command: 'save_world', detail: '' }, 'Ran save world', 'cmd'],
    [{ type: 'error', message: 'REST down', notice: 'plain', profile_path: null }, 'REST down', 'warn'],
    [{ type: 'log', message: 'hello', notice: 'plain', profile_path: null }, 'hello', 'info'],
    [{ type: 'update_available', installed: 1, remote: null }, 'Update available', 'info'],
    [{ type: 'update_available', installed: 1, remote: 42 }, 'Update available · build 42', 'info'],
    [{ type: 'catalog_drift', new_keys: [], removed_keys: [], changed_defaults: 0 }, 'Settings catalog changed after update', 'warn'],
    [{ type: 'state', state: { state: 'crash_loop' } as never }, 'Server crash loop', 'info'],
    [{ type: 'stop_scheduled', deadline_ms: noon + 280_000, message: null }, 'Stop scheduled · in about 5 min', 'info'],
    [{ type: 'stop_scheduled', deadline_ms: noon + 80_000, message: 'Patch' }, 'Stop scheduled · in about a minute · Patch', 'info'],
    [{ type: 'stop_scheduled', deadline_ms: null, message: '' }, 'Stop scheduled', 'info'],
    [{ type: 'stop_cancelled' }, 'Scheduled stop cancelled', 'info'],
    [{ type: 'metrics', serverfps: 60, players: 1, uptime: 1, rss_mb: 1 }, null, 'info'],
    [{ type: 'install_progress', stage: 'x', pct: 1, downloaded_mb: 1, total_mb: 2 }, null, 'info'],
  ])('%j reads %j', (kind, text, level) => {
    const event = at(noon, kind);
    expect(eventText(event)).toBe(text);
    expect(eventLevel(event)).toBe(level);
  });

  it('takes the event level when the event carries one', () => expect(eventLevel(at(noon, { type: 'log', message: 'x', notice: 'plain', profile_path: null }, 'chat'))).toBe('chat'));

  it('lists the newest twenty events with a text, newest first', () => {
    const events: UiEvent[] = [];
    for (let i = 0; i < 500; i++) events.push(i % 2 ? at(i, { type: 'log', message: `m${i}`, notice: 'plain', profile_path: null }) : at(i, { type: 'metrics', serverfps: 1, players: 1, uptime: 1, rss_mb: 1 }));
    const rows = recentEvents(events);
    expect(rows).toHaveLength(20);
    expect(rows[0].text).toBe('m499');
    expect(rows[19].text).toBe('m461');
  });

  it('shows a stop once, at the time it began, however many phases it published', () => {
    const state = (ts: number, value: State) => at(ts, { type: 'state', state: value });
    const events = [
      state(1, { state: 'running', health: 'healthy', detail: null }),
      state(2, { state: 'stopping', phase: 'announcing' }),
      state(3, { state: 'stopping', phase: 'saving' }),
      at(4, { type: 'world_saved' } as UiEventKind),
      state(5, { state: 'stopping', phase: 'awaiting_exit' }),
      state(6, { state: 'stopping', phase: 'verifying_save' }),
      state(7, { state: 'stopped' }),
    ];
    expect(recentEvents(events).map((row) => [row.text, row.event.ts_ms])).toEqual([
      ['Server stopped', 7],
      ['World saved', 4],
      ['Server stopping', 2],
      ['Server running', 1],
    ]);
  });
});

describe('metric series', () => {
  const point = (ts: number, v: number | null): MetricPointDto => ({ ts_ms: ts, players: v, rss_mb: v, serverfps: v, cpu_pct: 1, frametime_ms: 1 });

  it('drops untimed points and sorts the rest oldest first', () => {
    expect(prepareSeries([point(3, 1), { ...point(0, 9), ts_ms: null }, point(1, 2)]).map((p) => p.ts_ms)).toEqual([1, 3]);
  });

  it('thins 1000 points to 150 pairs of a low at the bucket start and a high at its end', () => {
    const raw = Array.from({ length: 1000 }, (_, i) => point(i, i % 7 === 0 ? null : i % 10));
    const out = prepareSeries(raw);
    expect(out).toHaveLength(300);
    const size = 1000 / 150;
    for (let b = 0; b < 150; b++) {
      const first = Math.floor(b * size);
      const last = (b === 149 ? 1000 : Math.floor((b + 1) * size)) - 1;
      const values = raw.slice(first, last + 1).map((p) => p.players).filter((v): v is number => v !== null);
      expect(out[2 * b]).toMatchObject({ ts_ms: first, players: Math.min(...values) });
      expect(out[2 * b + 1]).toMatchObject({ ts_ms: last, players: Math.max(...values) });
    }
  });

  it('keeps 300 points or fewer as they are, nulls included', () => {
    const raw: ChartPoint[] = Array.from({ length: 300 }, (_, i) => ({ ts_ms: i, players: i === 5 ? null : 1, rss_mb: 1, serverfps: 1 }));
    expect(thin(raw)).toEqual(raw);
  });

  it('gives a bucket with only nulls a null and a bucket of one point unchanged', () => {
    const raw: ChartPoint[] = Array.from({ length: 302 }, (_, i) => ({ ts_ms: i, players: i < 3 ? null : 2, rss_mb: 1, serverfps: 1 }));
    const out = thin(raw, 300);
    expect(out[0]).toMatchObject({ players: null });
    expect(out.length).toBeLessThanOrEqual(300);
  });

  it('reads the spacing from the answer itself: its middle step, never under a stored sample', () => {
    const spaced = (...seconds: number[]): ChartPoint[] => seconds.map((s) => ({ ts_ms: s * 1000, players: 1, rss_mb: 1, serverfps: 1 }));
    expect(answerSpacingMs(spaced(0, 15, 30, 45, 600, 615))).toBe(15_000);
    expect(answerSpacingMs(spaced(0, 288, 576, 864, 3_000))).toBe(288_000);
    expect(answerSpacingMs(spaced(0, 2, 4))).toBe(15_000);
    expect(answerSpacingMs(spaced(7))).toBeNull();
  });

  it.each([
    ['neighbours within twice the sampling stay joined', [0, 15, 45, 75], []],
    ['a stretch longer than twice the sampling is broken one sampling after and before its samples', [0, 15, 3_735, 3_750], [[30, 3_720]]],
    ['every stretch is broken on its own, the first and last points kept', [0, 31, 32, 100], [[15, 16], [47, 85]]],
  ])('%s', (_, seconds, gaps) => {
    const points: ChartPoint[] = seconds.map((s) => ({ ts_ms: s * 1000, players: 3, rss_mb: 4, serverfps: 60 }));
    const out = breakGaps(points, 15_000);
    expect(out.filter((p) => !p.gap)).toEqual(points);
    const marks = out.filter((p) => p.gap);
    expect(marks.map((p) => p.ts_ms / 1000)).toEqual(gaps.flat());
    for (const mark of marks) expect(mark).toMatchObject({ players: null, rss_mb: null, serverfps: null });
    expect(out.map((p) => p.ts_ms)).toEqual([...out.map((p) => p.ts_ms)].sort((a, b) => a - b));
  });

  // What the back end answers at each range for a server that ran 30 minutes, stopped 2 minutes and ran 28 more
  // in the last hour: its stored rows (at most 300 of them, so none averaged), the 1 h range from 50 minutes back.
  const minute = 60_000;
  const rows = (from: number, to: number) => {
    const out: MetricPointDto[] = [];
    for (let ts = from; ts <= to; ts += 15_000) out.push(point(ts, 3));
    return out;
  };
  const stopAt = 30 * minute;
  const twoRuns = [...rows(0, stopAt), ...rows(stopAt + 2 * minute, 60 * minute)];
  it.each([
    ['1 h', twoRuns.filter((p) => p.ts_ms! >= 10 * minute)],
    ['24 h', twoRuns],
    ['7 d', twoRuns],
  ])('breaks a 2-minute stop at %s once, and keeps each run joined', (_, answer) => {
    const drawn = prepareSeries(answer, { stopped: [] });
    expect(drawn.filter((p) => p.gap).map((p) => p.ts_ms)).toEqual([stopAt + 15_000, stopAt + 2 * minute - 15_000]);
    const pieces = drawn.map((p) => (p.players === null ? '|' : '-')).join('').split('|').filter(Boolean);
    expect(pieces).toHaveLength(2);
    expect(prepareSeries(answer).some((p) => p.players === null)).toBe(false);
  });

  it('breaks averaged points (a server that ran for days) across a stop its state events show, however short', () => {
    const bucket = 288_000;
    const answer = Array.from({ length: 10 }, (_, i) => point(i * bucket, 3));
    const events: UiEvent[] = [
      at(3 * bucket + 10_000, { type: 'state', state: { state: 'stopping', phase: 'saving' } }),
      at(3 * bucket + 40_000, { type: 'state', state: { state: 'stopped' } }),
      at(3 * bucket + 160_000, { type: 'state', state: { state: 'starting' } }),
      at(3 * bucket + 200_000, { type: 'state', state: { state: 'running', health: 'healthy', detail: null } }),
      at(8 * bucket + 5_000, { type: 'state', state: { state: 'crashed', attempt: 1 } }),
    ];
    const stretches = notRunningStretches(events, 9 * bucket + 1);
    expect(stretches).toEqual([{ from: 3 * bucket + 40_000, to: 3 * bucket + 160_000 }, { from: 8 * bucket + 5_000, to: 9 * bucket + 1 }]);
    const drawn = prepareSeries(answer, { stopped: stretches });
    expect(drawn.filter((p) => p.gap).map((p) => p.ts_ms)).toEqual([3 * bucket + 40_000, 3 * bucket + 160_000, 8 * bucket + 5_000, 9 * bucket - 1]);
  });

  it('finds the highest players and the lowest FPS, none when absent', () => {
    const series: ChartPoint[] = [
      { ts_ms: 1, players: 3, rss_mb: null, serverfps: 55.4 },
      { ts_ms: 2, players: null, rss_mb: null, serverfps: 31.6 },
      { ts_ms: 3, players: 7, rss_mb: null, serverfps: null },
    ];
    expect(highsAndLows(series)).toEqual({ maxPlayers: 7, minFps: 31.6 });
    expect(highsAndLows([{ ts_ms: 1, players: null, rss_mb: null, serverfps: null }])).toEqual({ maxPlayers: null, minFps: null });
  });
});

describe('tiles', () => {
  const spec = { id: 'a', max_players: 32, rss_restart_mb: 4096 } as Spec;
  const live = { type: 'metrics', players: 3, serverfps: 59.8, uptime: 3725, rss_mb: 4096 } as const;

  it('shows memory against the machine and the threshold in the warning style', () => {
    const t = tileTexts({ spec, live, history: { failed: false, maxPlayers: 5, minFps: 31.6 }, memory: { failed: false, mb: 16384 }, nowMs: noon });
    expect(t.ram).toEqual({ value: '4.0 GB', sub: 'of 16.0 GB · restarts above 4096 MB', warn: true, bar: 25 });
    expect(t.players).toEqual({ value: '3', sub: 'highest sampled avg 5 · last 24 h' });
    expect(t.fps).toEqual({ value: '59.8', sub: 'lowest sampled avg 32 · last 24 h' });
    expect(t.uptime.value).toBe('1h 2m');
  });

  it('falls back to dashes and plain subtexts without live metrics or history', () => {
    const t = tileTexts({ spec: { ...spec, rss_restart_mb: null }, live: null, history: { failed: false, maxPlayers: null, minFps: null }, memory: { failed: true, mb: undefined }, nowMs: noon });
    expect(t).toEqual({
      players: { value: '—', sub: 'of 32 max' },
      fps: { value: '—', sub: undefined },
      ram: { value: '—', sub: 'total unavailable', warn: false, bar: undefined },
      uptime: { value: '—', sub: undefined },
    });
  });

  it('says the sampled figures are unavailable when the history failed', () => {
    const t = tileTexts({ spec, live: null, history: { failed: true, maxPlayers: null, minFps: null }, memory: { failed: false, mb: undefined }, nowMs: noon });
    expect([t.players.sub, t.fps.sub, t.ram.sub]).toEqual(['sampled high unavailable', 'sampled low unavailable', 'restarts above 4096 MB']);
  });
});

describe('server header and tabs', () => {
  it.each<[string, string | null, string[]]>([
    ['running', '1', ['restart', 'stop']],
    ['starting', '1', ['force_stop']],
    ['stopping', '1', ['force_stop']],
    ['broken', null, ['install']],
    ['not_installed', '', ['install']],
    ['broken', '123', ['start']],
    ['stopped', '123', ['start']],
    ['installing', null, ['start']],
    ['updating', '1', ['start']],
  ])('%s with build %j shows %j', (state, build, buttons) => expect(headerButtons({ state } as never, build)).toEqual(buttons));

  it.each<[Parameters<typeof tabLabel>[0], Parameters<typeof tabLabel>[1], string]>([
    ['players', { players: null, backups: null, modsInstalled: false }, 'Players'],
    ['players', { players: 0, backups: null, modsInstalled: false }, 'Players · 0'],
    ['backups', { players: null, backups: null, modsInstalled: false }, 'Backups'],
    ['backups', { players: null, backups: 4, modsInstalled: false }, 'Backups · 4'],
    ['mods', { players: null, backups: null, modsInstalled: true }, 'Mods · 1'],
    ['mods', { players: null, backups: null, modsInstalled: false }, 'Mods'],
  ])('%s with %j reads %s', (tab, counts, label) => expect(tabLabel(tab, counts)).toBe(label));
});
