// Turning a metric range answer into chart points: timed points only, oldest first, thinned to a drawable count.
import type { MetricPointDto } from '../../lib/types.gen';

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
 * The time one point of a range answer stands for: a stored sample's period, or, where the back end averages the
 * range into at most `maxPoints` buckets, one bucket.
 */
export function samplingMs(rangeMs: number, maxPoints = maxChartPoints): number {
  return Math.max(storedSampleMs, rangeMs / maxPoints);
}

/**
 * The series with a gap mark wherever two neighbours lie more than twice the sampling apart (the server was not
 * running, or its samples were lost): one sampling after the earlier and one before the later, so the line ends at
 * the last sample and starts again at the next, and no value is drawn or reported in between.
 */
export function breakGaps(points: readonly ChartPoint[], sampling: number): ChartPoint[] {
  const out: ChartPoint[] = [];
  for (const point of points) {
    const previous = out[out.length - 1];
    if (previous && point.ts_ms - previous.ts_ms > 2 * sampling)
      for (const ts_ms of [previous.ts_ms + sampling, point.ts_ms - sampling]) out.push({ ts_ms, players: null, rss_mb: null, serverfps: null, gap: true });
    out.push(point);
  }
  return out;
}

/** The chart points of a range answer; with the range's span, broken where samples are missing. */
export function prepareSeries(answer: readonly MetricPointDto[], rangeMs?: number): ChartPoint[] {
  const points: ChartPoint[] = [];
  for (const p of answer) if (p.ts_ms !== null) points.push({ ts_ms: p.ts_ms, players: p.players, rss_mb: p.rss_mb, serverfps: p.serverfps });
  points.sort((a, b) => a.ts_ms - b.ts_ms);
  const thinned = thin(points);
  return rangeMs === undefined ? thinned : breakGaps(thinned, samplingMs(rangeMs));
}

/** The highest players and the lowest server FPS of a series, null where the series holds no value. */
export function highsAndLows(series: readonly ChartPoint[]): { maxPlayers: number | null; minFps: number | null } {
  return { maxPlayers: extreme(series, 'players', Math.max), minFps: extreme(series, 'serverfps', Math.min) };
}
