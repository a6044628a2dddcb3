// The wizard's commands. Each search has a request id of its own, so that a cancel stops that search only.
import { commands } from '../../lib/commands.gen';
import { queryKeys } from '../../lib/query-keys';
import { unwrap } from '../../lib/result';

export const coopSavesQuery = {
  queryKey: queryKeys.coopSaves,
  queryFn: ({ signal }: { signal: AbortSignal }) => {
    const requestId = crypto.randomUUID();
    signal.addEventListener('abort', () => void commands.coopSavesCancel(requestId).catch(() => {}), { once: true });
    return unwrap(commands.coopSavesDiscover(requestId));
  },
};

export const migrationApi = {
  preflight: (id: string, sourceDir: string) => unwrap(commands.migrationPreflight(id, sourceDir)),
  execute: (id: string, sourceDir: string) => unwrap(commands.migrationExecute(id, sourceDir)),
};
