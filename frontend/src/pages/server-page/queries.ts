import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { serverPageApi } from './api';

export const useSaveSize = (id: string) =>
  useQuery({ queryKey: queryKeys.saveSize(id), queryFn: () => serverPageApi.saveSize(id), staleTime: 60_000 });
