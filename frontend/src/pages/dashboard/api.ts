// What a dashboard card reads besides the list: the instance's settings, for its game mode.
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../lib/commands.gen';
import { queryKeys } from '../../lib/query-keys';
import { unwrap } from '../../lib/result';

export const settingsDetailQuery = (id: string) => ({ queryKey: queryKeys.settingsDetail(id), queryFn: () => unwrap(commands.settingsGet(id)) });

/**
 * Kept while the application runs; an operation that changes the settings invalidates it. Asked only once the
 * server has an installed build: before that there is no settings file to read.
 */
export function useInstanceSettings(id: string, installed: boolean) {
  return useQuery({ ...settingsDetailQuery(id), enabled: installed, staleTime: Infinity, refetchOnWindowFocus: false });
}
