import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { modsApi } from './api';

export const useModsStatus = (id: string) => useQuery({ queryKey: queryKeys.modsStatus(id), queryFn: () => modsApi.status(id) });
