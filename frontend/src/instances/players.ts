// A server's connected players, which the players tab lists and the backups and settings tabs count before they
// warn; asked for only while the server runs.
import { useQuery } from '@tanstack/react-query';
import { commands } from '../lib/commands.gen';
import { queryKeys } from '../lib/query-keys';
import { unwrap } from '../lib/result';

export const usePlayers = (id: string, running: boolean) =>
  useQuery({ queryKey: queryKeys.players(id), queryFn: () => unwrap(commands.playersList(id)), enabled: running });
