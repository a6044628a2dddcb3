// Elements whose code is loaded on demand, each from its own asset; they render nothing until loaded.
import { lazy, Suspense, type ComponentProps } from 'react';

const SparklineImpl = lazy(() => import('./sparkline-impl'));
const MetricChartImpl = lazy(() => import('./metric-chart-impl'));

export function Sparkline(props: ComponentProps<typeof SparklineImpl>) {
  return (
    <Suspense fallback={null}>
      <SparklineImpl {...props} />
    </Suspense>
  );
}

export function MetricChart(props: ComponentProps<typeof MetricChartImpl>) {
  return (
    <Suspense fallback={null}>
      <MetricChartImpl {...props} />
    </Suspense>
  );
}
