// Turning a metric range answer into chart points: timed points only, oldest first, thinned to a drawable count.
import type { MetricPointDto, State, UiEvent } from '../../lib/types.gen';

export const maxChartPoints = 300;

export type ChartPoint = {
  ts_ms: number;
  players: number | null;
  rss_mb: number | null;
  serverfps: number | null;
  /** A mark the chart breaks its line at: no sample was taken here. */
  gap?: true;
};

/** How often a running server's poll task stores one sample. */
export const storedSampleMs = 15_000;

const fields = ['players', 'rss_mb', 'serverfps'] as const;

function extreme(bucket: readonly ChartPoint[], field: (typeof fields)[number], pick: (a: number, b: number) => number): number | null {
  let value: number | null = null;
  for (const point of bucket) {
    const v = point[field];
    if (v !== null) value = value === null ? v : pick(value, v);
  }
  return value;
}

/** Min/max per bucket: each bucket of two or more points gives its lows at its first time and its highs at its last. */
export function thin(points: readonly ChartPoint[], max = maxChartPoints): ChartPoint[] {
  if (points.length <= max) return points.slice();
  const buckets = Math.floor(max / 2);
  const size = points.length / buckets;
  const out: ChartPoint[] = [];
  for (let i = 0; i < buckets; i++) {
    const end = i === buckets - 1 ? points.length : Math.floor((i + 1) * size);
    const bucket = points.slice(Math.floor(i * size), end);
    if (bucket.length === 0) continue;
    if (bucket.length === 1) {
      out.push(bucket[0]);
      continue;
    }
    const low = { ts_ms: bucket[0].ts_ms } as ChartPoint;
    const high = { ts_ms: bucket[bucket.length - 1].ts_ms } as ChartPoint;
    for (const field of fields) {
      low[field] = extreme(bucket, field, Math.min);
      high[field] = extreme(bucket, field, Math.max);
    }
    out.push(low, high);
  }
  return out;
}

/**
 * The time one point of a range answer stands for, read from the answer itself: the middle distance between
 * neighbours (a stored sample's period when the back end answered its rows, one bucket when it averaged them),
 * never less than one stored sample. Null when the answer has fewer than two points.
 */
export function answerSpacingMs(points: readonly ChartPoint[]): number | null {
  const steps: number[] = [];
  for (let i = 1; i < points.length; i++) steps.push(points[i].ts_ms - points[i - 1].ts_ms);
  if (steps.length === 0) return null;
  steps.sort((a, b) => a - b);
  return Math.max(storedSampleMs, steps[Math.floor(steps.length / 2)]);
}

/** A stretch of time no server process ran, from when it went down to when it started again. */
export type Stretch = { from: number; to: number };

/** The states in which no server process runs, so no sample can be taken. */
const downStates = new Set<State['state']>(['not_installed', 'stopped', 'crashed', 'crash_loop', 'broken']);

/** The stretches no server process ran, from its state events (oldest first); one still open ends at `nowMs`. */
export function notRunningStretches(events: readonly UiEvent[], nowMs: number): Stretch[] {
  const stretches: Stretch[] = [];
  let left: number | null = null;
  for (const event of events) {
    if (event.kind.type !== 'state' || event.ts_ms === null) continue;
    const running = !downStates.has(event.kind.state.state);
    if (!running && left === null) left = event.ts_ms;
    else if (running && left !== null) {
      stretches.push({ from: left, to: event.ts_ms });
      left = null;
    }
  }
  if (left !== null) stretches.push({ from: left, to: nowMs });
  return stretches;
}

const gapMark = (ts_ms: number): ChartPoint => ({ ts_ms, players: null, rss_mb: null, serverfps: null, gap: true });

/**
 * The series with gap marks wherever two neighbours lie more than twice the spacing apart (the server was not
 * running, or its samples were lost): one spacing after the earlier and one before the later, so the line ends at
 * the last sample and starts again at the next, and no value is drawn or reported in between. A stretch the server
 * was known not to be running between two neighbours breaks the line there too, however short.
 */
export function breakGaps(points: readonly ChartPoint[], spacing: number, stopped: readonly Stretch[] = []): ChartPoint[] {
  const out: ChartPoint[] = [];
  let previous: ChartPoint | undefined;
  for (const point of points) {
    if (previous) {
      if (point.ts_ms - previous.ts_ms > 2 * spacing) out.push(gapMark(previous.ts_ms + spacing), gapMark(point.ts_ms - spacing));
      else {
        const after = previous.ts_ms;
        const stop = stopped.find((s) => s.from < point.ts_ms && s.to > after);
        if (stop) out.push(gapMark(Math.max(stop.from, after + 1)), gapMark(Math.min(stop.to, point.ts_ms - 1)));
      }
    }
    out.push(point);
    previous = point;
  }
  return out;
}

/**
 * The chart points of a range answer. With `broken`, the line is broken wherever the answer's own points lie
 * further apart than its spacing allows, and across each stretch the server was not running.
 */
export function prepareSeries(answer: readonly MetricPointDto[], broken?: { stopped: readonly Stretch[] }): ChartPoint[] {
  const points: ChartPoint[] = [];
  for (const p of answer) if (p.ts_ms !== null) points.push({ ts_ms: p.ts_ms, players: p.players, rss_mb: p.rss_mb, serverfps: p.serverfps });
  points.sort((a, b) => a.ts_ms - b.ts_ms);
  const spacing = answerSpacingMs(points);
  const thinned = thin(points);
  return broken === undefined || spacing === null ? thinned : breakGaps(thinned, spacing, broken.stopped);
}

/** The highest players and the lowest server FPS of a series, null where the series holds no value. */
export function highsAndLows(series: readonly ChartPoint[]): { maxPlayers: number | null; minFps: number | null } {
  return { maxPlayers: extreme(series, 'players', Math.max), minFps: extreme(series, 'serverfps', Math.min) };
}
