// The page's query cache as the tests mount it: the page's own defaults, except that a failed fetch is not tried
// again. The page's one retry waits a second on the real clock (lib/query-client.test.ts tests it), and would make
// every test of a failure, and every test that meets one, spend that second of its wait budget.
import type { QueryClient } from '@tanstack/react-query';
import { createQueryClient, type QueryClientHooks } from '../lib/query-client';

export function testQueryClient({ onQueryError = () => {} }: Partial<QueryClientHooks> = {}): QueryClient {
  const client = createQueryClient({ onQueryError });
  const defaults = client.getDefaultOptions();
  client.setDefaultOptions({ ...defaults, queries: { ...defaults.queries, retry: false } });
  return client;
}
