// The moderation commands and the ban list (the roster itself is instances/players.ts, which other tabs read too).
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const playersApi = {
  bans: (id: string) => unwrap(commands.bansList(id)),
  kick: (id: string, userid: string) => unwrap(commands.playerKick(id, userid, '')),
  ban: (id: string, userid: string) => unwrap(commands.playerBan(id, userid, '')),
  unban: (id: string, userid: string) => unwrap(commands.playerUnban(id, userid)),
};
