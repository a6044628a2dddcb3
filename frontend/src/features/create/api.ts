// The create dialog's commands: the create itself and the two figures of the install-root hint.
import { useQuery } from '@tanstack/react-query';
import { commands } from '../../lib/commands.gen';
import { queryKeys } from '../../lib/query-keys';
import { unwrap } from '../../lib/result';
import type { CreateInstanceReq } from '../../lib/types.gen';

export const createApi = {
  create: (req: CreateInstanceReq) => unwrap(commands.instanceCreate(req)),
  dataFolder: () => commands.dataFolderPath(),
};

export function useFreeSpace(root: string, name: string) {
  return useQuery({
    queryKey: queryKeys.installRootFreeSpace(root, name),
    queryFn: () => unwrap(commands.installRootFreeSpace(root, name)),
    enabled: root.trim() !== '',
    staleTime: 5_000,
    refetchOnWindowFocus: false,
  });
}
