// One metric's card: its label and live value over the history chart (loaded on demand).
import { MetricChart } from '../../components/lazy';
import type { ChartPoint } from '../metrics/series';
import { missing } from './texts';

export type MetricKind = 'players' | 'serverfps' | 'rss_mb';

export const metricSeries: Record<MetricKind, { label: string; colour: string; height: number; format: (v: number) => string }> = {
  players: { label: 'Players', colour: 'var(--chart-1)', height: 150, format: (v) => String(Math.round(v)) },
  serverfps: { label: 'Server FPS', colour: 'var(--chart-2)', height: 80, format: (v) => `${Math.round(v)} fps` },
  rss_mb: { label: 'Memory (RSS)', colour: 'var(--chart-3)', height: 80, format: (v) => `${Math.round(v)} MB` },
};

export function MetricCard({ metric, series, live }: { metric: MetricKind; series: ChartPoint[]; live: number | null }) {
  const spec = metricSeries[metric];
  return (
    <div className="card metric-card" data-testid={`chart-${metric}`}>
      <div className="metric-card-head">
        <span className="tile-label">{spec.label}</span>
        <span className="metric-live">{live === null ? missing : spec.format(live)}</span>
      </div>
      <MetricChart data={series} series={[{ key: metric, label: spec.label, color: spec.colour }]} height={spec.height} />
    </div>
  );
}
