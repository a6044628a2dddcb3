// The roster and moderation commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const playersApi = {
  list: (id: string) => unwrap(commands.playersList(id)),
  bans: (id: string) => unwrap(commands.bansList(id)),
  kick: (id: string, userid: string) => unwrap(commands.playerKick(id, userid, '')),
  ban: (id: string, userid: string) => unwrap(commands.playerBan(id, userid, '')),
  unban: (id: string, userid: string) => unwrap(commands.playerUnban(id, userid)),
};
