import { useQuery, type QueryClient } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { modsApi } from './api';

export const useModsStatus = (id: string) => useQuery({ queryKey: queryKeys.modsStatus(id), queryFn: () => modsApi.status(id) });

export const useModsCheckUpdate = (id: string, enabled: boolean) => useQuery({ queryKey: queryKeys.modsCheckUpdate(id), queryFn: () => modsApi.checkUpdate(id), enabled });

export const useModsVersions = (enabled = true) => useQuery({ queryKey: queryKeys.modsVersions, queryFn: () => modsApi.versions(), enabled });

/** After an install or uninstall: the status (and so the tab label) and the update check are read again. */
export function refreshPlugin(client: QueryClient, id: string): Promise<unknown> {
  return Promise.all([client.invalidateQueries({ queryKey: queryKeys.modsStatus(id) }), client.invalidateQueries({ queryKey: queryKeys.modsCheckUpdate(id) })]);
}
