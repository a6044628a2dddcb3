// One metric's card: its label and live value over the history chart (loaded on demand).
import { missing } from '../../lib/format';
import { MetricChart } from '../../components/lazy';
import type { MetricsRange } from '../../lib/query-keys';
import type { ChartPoint } from './metrics-series';

export type MetricKind = 'players' | 'serverfps' | 'rss_mb';

type Series = {
  label: string;
  colour: string;
  height: number;
  format: (v: number) => string;
  curve: 'step' | 'monotone';
  fillOpacity: number;
  compact: boolean;
  wholeNumbers: boolean;
};

export const metricSeries: Record<MetricKind, Series> = {
  players: { label: 'Players', colour: 'var(--chart-1)', height: 150, format: (v) => String(Math.round(v)), curve: 'step', fillOpacity: 0.28, compact: false, wholeNumbers: true },
  serverfps: { label: 'Server FPS', colour: 'var(--chart-2)', height: 80, format: (v) => `${Math.round(v)} fps`, curve: 'monotone', fillOpacity: 0, compact: true, wholeNumbers: false },
  rss_mb: { label: 'Memory (RSS)', colour: 'var(--chart-3)', height: 80, format: (v) => `${Math.round(v)} MB`, curve: 'monotone', fillOpacity: 0.22, compact: true, wholeNumbers: false },
};

/** The chart's name for the range it shows ("Players, last 24 h"). */
export function chartName(metric: MetricKind, range: MetricsRange): string {
  return `${metricSeries[metric].label}, last ${range.replace(/(\d+)/, '$1 ')}`;
}

export function MetricCard({ metric, range, series, live }: { metric: MetricKind; range: MetricsRange; series: ChartPoint[]; live: number | null }) {
  const spec = metricSeries[metric];
  return (
    <div className="card metric-card" data-testid={`chart-${metric}`}>
      <div className="metric-card-head">
        <span className="tile-label">{spec.label}</span>
        <span className="metric-live">{live === null ? missing : spec.format(live)}</span>
      </div>
      <MetricChart
        data={series}
        field={metric}
        label={spec.label}
        name={chartName(metric, range)}
        colour={spec.colour}
        height={spec.height}
        format={spec.format}
        curve={spec.curve}
        fillOpacity={spec.fillOpacity}
        compact={spec.compact}
        wholeNumbers={spec.wholeNumbers}
      />
    </div>
  );
}
