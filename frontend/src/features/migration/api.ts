// The wizard's commands. Each search has a request id of its own, so that a cancel stops that search only.
import { commands } from '../../lib/commands.gen';
import { queryKeys } from '../../lib/query-keys';
import { unwrap } from '../../lib/result';

/** What a search ends with when its view goes away before the answer. */
export const coopSearchCancelled = 'Co-op save discovery was cancelled';

export const coopSavesQuery = {
  queryKey: queryKeys.coopSaves,
  queryFn: ({ signal }: { signal: AbortSignal }) => {
    const requestId = crypto.randomUUID();
    // A search the back end reports as stopped by a cancel is no result either, whichever way the cancel came.
    const search = unwrap(commands.coopSavesDiscover(requestId)).then((found) => {
      if (found.stop_reason === 'cancelled') throw new Error(coopSearchCancelled);
      return found;
    });
    // A cancelled run fails at once with its own text; the back end's late answer (the scan stopped as
    // cancelled) is no result of this run. The query cache reports neither: a cancelled query is no failure.
    const cancelled = new Promise<never>((_, reject) => {
      signal.addEventListener(
        'abort',
        () => {
          void commands.coopSavesCancel(requestId).catch(() => {});
          reject(new Error(coopSearchCancelled));
        },
        { once: true },
      );
    });
    return Promise.race([search, cancelled]);
  },
};

export const migrationApi = {
  preflight: (id: string, sourceDir: string) => unwrap(commands.migrationPreflight(id, sourceDir)),
  execute: (id: string, sourceDir: string) => unwrap(commands.migrationExecute(id, sourceDir)),
};
