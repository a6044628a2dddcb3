// The console's two commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const consoleApi = {
  saveWorld: (id: string) => unwrap(commands.saveWorld(id)),
  broadcast: (id: string, message: string) => unwrap(commands.serverBroadcast(id, message)),
};
