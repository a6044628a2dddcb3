// The page's one query cache and its defaults: fresh for 30 s, one retry, a destructive toast for a fetch that
// failed after its retry. A cancelled fetch (an invalidation replaced it, or its view went away) is neither
// retried nor reported: it did not fail, a newer fetch took its place.
import { CancelledError, MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';
import { queryKeys } from './query-keys';
import { errorText } from './result';

export const defaultStaleMs = 30_000;
export const retryDelayMs = 1_000;

export function isCancelled(error: unknown): boolean {
  return error instanceof CancelledError;
}

export type QueryClientHooks = {
  onQueryError: (message: string) => void;
};

/** A query's `meta.quietFailure`: true when a failure at this moment is no news (its subject went away meanwhile). */
export type QuietFailure = () => boolean;

export function createQueryClient(hooks: QueryClientHooks): QueryClient {
  const queryCache = new QueryCache({
    onError: (error, query) => {
      if (isCancelled(error)) return;
      const quiet = query.meta?.quietFailure;
      if (typeof quiet === 'function' && (quiet as QuietFailure)()) return;
      hooks.onQueryError(errorText(error));
    },
  });
  const client = new QueryClient({
    queryCache,
    mutationCache: new MutationCache(),
    defaultOptions: {
      queries: {
        staleTime: defaultStaleMs,
        retry: (failures, error) => failures < 1 && !isCancelled(error),
        retryDelay: retryDelayMs,
        refetchOnWindowFocus: true,
      },
      mutations: { retry: false },
    },
  });
  return client;
}

/**
 * Asks for the instance list again, cancelling a list fetch already running so that a fresh one starts: a fetch
 * cancelled this way never lands, so a list answered before a state the stream wrote into the cache cannot
 * overwrite it.
 */
export function invalidateInstances(client: QueryClient): Promise<void> {
  return client.invalidateQueries({ queryKey: queryKeys.instances }, { cancelRefetch: true });
}
