// The metric range query: the window moves forward at every fetch; refreshed every 30 s while shown.
import { useQuery } from '@tanstack/react-query';
import { metricsRangeMs, queryKeys, type MetricsRange } from '../../lib/query-keys';
import { metricsApi } from './metrics-api';
import { maxChartPoints } from './metrics-series';

export function useMetricRange(id: string, range: MetricsRange) {
  return useQuery({
    queryKey: queryKeys.metricsRange(id, range),
    queryFn: () => metricsApi.range(id, Date.now() - metricsRangeMs[range], maxChartPoints),
    enabled: id !== '',
    staleTime: 30_000,
    refetchInterval: 30_000,
    refetchIntervalInBackground: false,
    refetchOnWindowFocus: false,
  });
}
