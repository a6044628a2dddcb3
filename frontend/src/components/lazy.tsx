// Elements whose code is loaded on demand, each from its own asset; they render nothing until loaded.
import { lazy, Suspense, useState, type ComponentProps, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';

/** A named export of a module as a lazily loaded component; render it inside a Suspense boundary. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- a component of any props, as React's own `lazy` takes
export function lazyNamed<M extends Record<K, ComponentType<any>>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
): LazyExoticComponent<M[K]> {
  return lazy(() => load().then((module) => ({ default: module[name] })));
}

/**
 * Mounts its lazily loaded children from the first time `open` is true on, and keeps them mounted after: a dialog
 * whose code is not loaded before it is first opened, with its state kept between openings as before.
 */
export function OnceOpened({ open, children }: { open: boolean; children: ReactNode }) {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened ? <Suspense fallback={null}>{children}</Suspense> : null;
}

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
