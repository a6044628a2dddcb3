// One metric's history as an area chart over the chart library, which lives in this asset only.
import { useId } from 'react';
import { Area, AreaChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';

/** A point of the series; `gap` marks where no sample was taken (the line breaks there and the tooltip is silent). */
export type MetricChartPoint = { ts_ms: number; gap?: boolean; [field: string]: number | boolean | null | undefined };

export type MetricChartProps = {
  data: readonly MetricChartPoint[];
  /** The point field drawn. */
  field: string;
  label: string;
  /** The chart's accessible name ("Players, last 24 h"): the chart is a keyboard stop whose arrows walk its points. */
  name: string;
  colour: string;
  height: number;
  /** The value as the card and the tooltip write it. */
  format: (value: number) => string;
  /** Step (the value holds until the next point) or a smooth monotone curve. */
  curve: 'step' | 'monotone';
  /** Opacity of the fill at the top; 0 draws the line only. */
  fillOpacity: number;
  /** Compact charts hide the time axis and keep three value ticks. */
  compact?: boolean;
  /** Whole numbers only on the value axis. */
  wholeNumbers?: boolean;
};

const missing = '—';
const tickGapPx = 40;

export const axisTime = (ts: number) => new Date(ts).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
export const tooltipTime = (ts: number) => new Date(ts).toLocaleString(undefined, { dateStyle: 'full', timeStyle: 'medium' });

// Minute steps a time axis may use; those above a day are not whole days, so that neighbouring ticks (which show
// the time of day only) never read alike.
const stepsMinutes = [1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 540, 1080, 2160];
const targetTicks = 6;

/** Ticks on whole minutes across [from, to], about six of them, no two neighbours with the same label. */
export function timeTicks(from: number, to: number, label: (ts: number) => string = axisTime): number[] {
  if (!(to > from)) return [from];
  const spanMinutes = (to - from) / 60_000;
  const stepMinutes = stepsMinutes.find((step) => spanMinutes / step <= targetTicks) ?? stepsMinutes[stepsMinutes.length - 1];
  const step = stepMinutes * 60_000;
  const ticks: number[] = [];
  for (let tick = Math.ceil(from / step) * step; tick <= to; tick += step)
    if (ticks.length === 0 || label(ticks[ticks.length - 1]) !== label(tick)) ticks.push(tick);
  return ticks.length > 0 ? ticks : [from];
}

/**
 * The indexes of the points whose value has no neighbour with a value (a short run between two stops, the current
 * run just after a restart): a line needs two points, so these are drawn as dots.
 */
export function lonePoints(data: readonly MetricChartPoint[], field: string): Set<number> {
  const valued = (index: number) => typeof data[index]?.[field] === 'number';
  const lone = new Set<number>();
  for (let index = 0; index < data.length; index += 1) if (valued(index) && !valued(index - 1) && !valued(index + 1)) lone.add(index);
  return lone;
}

type TooltipProps = { active?: boolean; label?: number | string; payload?: readonly { value?: unknown; payload?: { gap?: boolean } }[] };

/** The hovered point: its time as the title, then the series' label and value. */
export function MetricTooltip({ active, label, payload, name, format }: TooltipProps & { name: string; format: (value: number) => string }) {
  if (!active || typeof label !== 'number' || payload?.[0]?.payload?.gap) return null;
  const value = payload?.[0]?.value;
  return (
    <div className="chart-tooltip" data-testid="chart-tooltip">
      <div className="chart-tooltip-title">{tooltipTime(label)}</div>
      <div className="chart-tooltip-line">
        <span className="chart-tooltip-label">{name}</span>
        <span className="chart-tooltip-value">{typeof value === 'number' ? format(value) : missing}</span>
      </div>
    </div>
  );
}

/** The chart at a given width (the card's, through the responsive container below). */
export function MetricChartBody({ width, ...props }: MetricChartProps & { width?: number }) {
  const { data, field, label, name, colour, height, format, curve, fillOpacity, compact = false, wholeNumbers = false } = props;
  const gradient = `metric-fill-${useId().replace(/:/g, '')}`;
  const first = data.length > 0 ? data[0].ts_ms : 0;
  const last = data.length > 0 ? data[data.length - 1].ts_ms : 0;
  const tick = { fill: 'var(--muted-foreground)', fontSize: 11 };
  const lone = lonePoints(data, field);
  return (
    <AreaChart width={width} height={height} title={name} aria-label={name} data={data as MetricChartPoint[]} margin={{ top: compact ? 8 : 4, right: 4, bottom: compact ? 4 : 0, left: 0 }}>
      {fillOpacity > 0 && (
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor={colour} stopOpacity={fillOpacity} />
            <stop offset="100%" stopColor={colour} stopOpacity={0} />
          </linearGradient>
        </defs>
      )}
      <CartesianGrid vertical={false} stroke="var(--border)" strokeDasharray="2 5" />
      <XAxis
        dataKey="ts_ms"
        type="number"
        scale="time"
        domain={[first, last]}
        ticks={compact ? undefined : timeTicks(first, last)}
        tickFormatter={axisTime}
        minTickGap={tickGapPx}
        hide={compact}
        tick={tick}
        stroke="var(--border)"
      />
      {/* Compact charts keep all three of their ticks: the library would drop the top one, whose label reaches past
          the chart's edge. */}
      <YAxis
        width={compact ? 30 : 40}
        allowDecimals={!wholeNumbers}
        tickCount={compact ? 3 : undefined}
        interval={compact ? 0 : 'preserveEnd'}
        tick={tick}
        stroke="var(--border)"
      />
      {/* Null values stay in the tooltip's payload, so that it can tell a gap mark from a sample without a value. */}
      <Tooltip
        filterNull={false}
        cursor={{ stroke: 'var(--border)' }}
        isAnimationActive={false}
        content={(shown: TooltipProps) => <MetricTooltip {...shown} name={label} format={format} />}
      />
      <Area
        dataKey={field}
        name={label}
        type={curve === 'step' ? 'stepAfter' : 'monotone'}
        stroke={colour}
        strokeWidth={2}
        fill={fillOpacity > 0 ? `url(#${gradient})` : 'none'}
        dot={({ index, cx, cy }) =>
          lone.has(index) && typeof cx === 'number' && typeof cy === 'number' ? (
            <circle key={`lone-${index}`} className="metric-lone-point" cx={cx} cy={cy} r={2.5} fill={colour} stroke="none" />
          ) : null
        }
        activeDot={{ r: 3 }}
        connectNulls={false}
        isAnimationActive={false}
      />
    </AreaChart>
  );
}

export default function MetricChartImpl(props: MetricChartProps) {
  return (
    <ResponsiveContainer width="100%" height={props.height}>
      <MetricChartBody {...props} />
    </ResponsiveContainer>
  );
}
