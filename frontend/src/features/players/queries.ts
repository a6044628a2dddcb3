import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { playersApi } from './api';

export const useBans = (id: string) => useQuery({ queryKey: queryKeys.bans(id), queryFn: () => playersApi.bans(id) });
