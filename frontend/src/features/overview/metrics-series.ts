// Turning a metric range answer into chart points: timed points only, oldest first, thinned to a drawable count.
import type { MetricPointDto } from '../../lib/types.gen';

export const maxChartPoints = 300;

export type ChartPoint = { ts_ms: number; players: number | null; rss_mb: number | null; serverfps: number | null };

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

export function prepareSeries(answer: readonly MetricPointDto[]): ChartPoint[] {
  const points: ChartPoint[] = [];
  for (const p of answer) if (p.ts_ms !== null) points.push({ ts_ms: p.ts_ms, players: p.players, rss_mb: p.rss_mb, serverfps: p.serverfps });
  points.sort((a, b) => a.ts_ms - b.ts_ms);
  return thin(points);
}

/** The highest players and the lowest server FPS of a series, null where the series holds no value. */
export function highsAndLows(series: readonly ChartPoint[]): { maxPlayers: number | null; minFps: number | null } {
  return { maxPlayers: extreme(series, 'players', Math.max), minFps: extreme(series, 'serverfps', Math.min) };
}
