// The machine's memory, which the create dialog and the Overview both show: read once, kept for the session.
import { useQuery } from '@tanstack/react-query';
import { commands } from './commands.gen';
import { queryKeys } from './query-keys';

export const useSystemMemory = () =>
  useQuery({ queryKey: queryKeys.systemMemory, queryFn: () => commands.systemMemoryMb(), staleTime: Infinity, gcTime: Infinity });
