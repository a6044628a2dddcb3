// The overview's history charts as drawn: the players chart with whole-number ticks and a step curve, the compact
// charts without a time axis, horizontal dashed grid lines only, time ticks that never repeat, and a tooltip that
// writes the time in full and the value in the series' format.
import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { chartName, metricSeries, type MetricKind } from '../features/overview/metric-card';
import { MetricChartBody, MetricTooltip, axisTime, lonePoints, timeTicks, tooltipTime, type MetricChartPoint } from './metric-chart-impl';

const start = Date.UTC(2026, 11, 17, 12, 0, 0);
const points: MetricChartPoint[] = [0, 1, 3, 2, 3, 1].map((players, i) => ({ ts_ms: start + i * 60_000, players, serverfps: 58 + i, rss_mb: 4000 + i * 10 }));

function draw(metric: MetricKind, data = points) {
  const spec = metricSeries[metric];
  return render(
    <MetricChartBody width={600} data={data} field={metric} label={spec.label} name={`${spec.label}, last 1 h`} colour={spec.colour} height={spec.height} format={spec.format} curve={spec.curve}
      fillOpacity={spec.fillOpacity} compact={spec.compact} wholeNumbers={spec.wholeNumbers} />,
  ).container;
}

const tickTexts = (chart: Element, axis: 'xAxis' | 'yAxis') => [...chart.querySelectorAll(`.recharts-${axis}-tick-labels text`)].map((tick) => tick.textContent);

// The corners of an SVG path made of M/L commands.
const corners = (d: string) => [...d.matchAll(/[ML]\s*([-\d.]+)[ ,]([-\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);

describe('the players chart', () => {
  it('is a keyboard stop named after its metric and range', async () => {
    const chart = draw('players');
    await expect.poll(() => chart.querySelector('svg[tabindex="0"]')).not.toBeNull();
    const svg = chart.querySelector('svg[tabindex="0"]')!;
    expect(svg.getAttribute('aria-label')).toBe('Players, last 1 h');
    expect(svg.querySelector('title')?.textContent).toBe('Players, last 1 h');
    expect(chartName('rss_mb', '24h')).toBe('Memory (RSS), last 24 h');
    expect(chartName('serverfps', '7d')).toBe('Server FPS, last 7 d');
  });

  it('reads whole numbers on its value axis, and distinct times on its time axis', async () => {
    const chart = draw('players');
    await expect.poll(() => tickTexts(chart, 'yAxis').length).toBeGreaterThan(1);
    for (const text of tickTexts(chart, 'yAxis')) expect(text).toMatch(/^\d+$/);
    const times = tickTexts(chart, 'xAxis');
    expect(times.length).toBeGreaterThan(1);
    expect(new Set(times).size).toBe(times.length);
  });

  it('draws each value as holding until the next point, with a fill, over horizontal dashed grid lines only', async () => {
    const chart = draw('players');
    await expect.poll(() => chart.querySelector('.recharts-area-curve')).not.toBeNull();
    const line = corners(chart.querySelector('.recharts-area-curve')!.getAttribute('d')!);
    expect(line.length).toBeGreaterThan(points.length);
    for (let i = 1; i < line.length; i += 1) {
      const [[x0, y0], [x1, y1]] = [line[i - 1], line[i]];
      expect(x0 === x1 || y0 === y1, `segment ${i} from ${line[i - 1]} to ${line[i]} is a slope`).toBe(true);
    }
    expect(chart.querySelector('.recharts-area-area')?.getAttribute('fill')).toMatch(/^url\(#/);
    expect(chart.querySelectorAll('.recharts-cartesian-grid-horizontal line').length).toBeGreaterThan(0);
    expect(chart.querySelector('.recharts-cartesian-grid-vertical')).toBeNull();
    for (const grid of chart.querySelectorAll('.recharts-cartesian-grid-horizontal line')) expect(grid.getAttribute('stroke-dasharray')).toBe('2 5');
  });
});

describe('the compact charts', () => {
  it.each([['serverfps' as const], ['rss_mb' as const]])('%s has no time axis and three value ticks', async (metric) => {
    const chart = draw(metric);
    await expect.poll(() => tickTexts(chart, 'yAxis').length).toBe(3);
    expect(tickTexts(chart, 'xAxis')).toEqual([]);
  });

  it('draws the FPS as a line only and the memory with a fill', async () => {
    const fps = draw('serverfps');
    await expect.poll(() => fps.querySelector('.recharts-area-curve')).not.toBeNull();
    expect(fps.querySelector('.recharts-area-area')?.getAttribute('fill') ?? 'none').toBe('none');
    const memory = draw('rss_mb');
    await expect.poll(() => memory.querySelector('.recharts-area-area')).not.toBeNull();
    expect(memory.querySelector('.recharts-area-area')?.getAttribute('fill')).toMatch(/^url\(#/);
  });
});

describe('the tooltip', () => {
  it.each([
    ['players' as const, 3, '3'],
    ['serverfps' as const, 59.6, '60 fps'],
    ['rss_mb' as const, 4096.4, '4096 MB'],
  ])('of %s titles the time in full and writes the value in its format', (metric, value, shown) => {
    const spec = metricSeries[metric];
    const { getByTestId } = render(<MetricTooltip active label={start} payload={[{ value }]} name={spec.label} format={spec.format} />);
    const tip = getByTestId('chart-tooltip');
    expect(tip.querySelector('.chart-tooltip-title')?.textContent).toBe(tooltipTime(start));
    expect(tip.querySelector('.chart-tooltip-title')?.textContent).not.toMatch(/^\d+$/);
    expect(tip.querySelector('.chart-tooltip-label')?.textContent).toBe(spec.label);
    expect(tip.querySelector('.chart-tooltip-value')?.textContent).toBe(shown);
  });

  it('writes a missing value as a dash', () => {
    const { getByTestId } = render(<MetricTooltip active label={start} payload={[{ value: null }]} name="Players" format={String} />);
    expect(getByTestId('chart-tooltip').querySelector('.chart-tooltip-value')?.textContent).toBe('—');
  });

  it('says nothing over a stretch where no sample was taken', () => {
    const { container } = render(<MetricTooltip active label={start} payload={[{ value: null, payload: { gap: true } }]} name="Players" format={String} />);
    expect(container.textContent).toBe('');
  });
});

describe('a stretch without samples', () => {
  it.each([['players' as const], ['serverfps' as const], ['rss_mb' as const]])('ends the %s line at the last sample and starts it again at the next', async (metric) => {
    const gap = { players: null, serverfps: null, rss_mb: null, gap: true };
    const data: MetricChartPoint[] = [points[0], points[1], { ts_ms: points[1].ts_ms + 1, ...gap }, { ts_ms: points[4].ts_ms - 1, ...gap }, points[4], points[5]];
    const chart = draw(metric, data);
    await expect.poll(() => chart.querySelector('.recharts-area-curve')).not.toBeNull();
    const moves = chart.querySelector('.recharts-area-curve')!.getAttribute('d')!.match(/M/g) ?? [];
    expect(moves).toHaveLength(2);
  });
});

describe('a run of one sample', () => {
  const gap = { players: null, serverfps: null, rss_mb: null, gap: true };
  const mark = (ts_ms: number): MetricChartPoint => ({ ts_ms, ...gap });
  const dotsOf = (chart: Element) => [...chart.querySelectorAll('circle.metric-lone-point')];
  it.each([
    ['between two stops', [points[0], points[1], mark(points[1].ts_ms + 1), points[3], mark(points[3].ts_ms + 1), points[5]], [3, 5]],
    ['just after a restart', [points[0], points[1], points[2], mark(points[2].ts_ms + 1), mark(points[5].ts_ms - 1), points[5]], [5]],
  ])('%s is drawn as a dot at its value; the longer runs stay lines without dots', async (_, data, lone) => {
    for (const metric of ['players', 'serverfps', 'rss_mb'] as const) {
      const chart = draw(metric, data);
      await expect.poll(() => dotsOf(chart).length).toBe(lone.length);
      const curve = corners(chart.querySelector('.recharts-area-curve')!.getAttribute('d')!);
      // Each dot stands where the series' own path puts that sample.
      for (const dot of dotsOf(chart)) {
        const at = [Number(dot.getAttribute('cx')), Number(dot.getAttribute('cy'))];
        expect(curve.some(([x, y]) => Math.abs(x - at[0]) < 0.01 && Math.abs(y - at[1]) < 0.01), `${metric} dot at ${at}`).toBe(true);
      }
    }
  });

  it('is told apart from samples beside a value', () => {
    const data = [points[0], mark(1), points[2], points[3], mark(2), points[4], { ...points[5], players: null }];
    expect([...lonePoints(data, 'players')]).toEqual([0, 5]);
    expect([...lonePoints([], 'players')]).toEqual([]);
  });
});

describe('time ticks', () => {
  it.each([
    ['two minutes', 2 * 60_000],
    ['an hour', 3_600_000],
    ['a day', 86_400_000],
    ['a week', 7 * 86_400_000],
  ])('over %s lie on whole minutes and no neighbours read alike', (_, span) => {
    const ticks = timeTicks(start + 17_000, start + 17_000 + span);
    expect(ticks.length).toBeGreaterThan(0);
    for (const tick of ticks) expect(tick % 60_000).toBe(0);
    for (let i = 1; i < ticks.length; i += 1) expect(axisTime(ticks[i])).not.toBe(axisTime(ticks[i - 1]));
  });
});
