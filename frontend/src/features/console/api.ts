// The console's own command (its broadcast bar is instances/broadcast-bar.tsx, shared with the players tab).
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const consoleApi = {
  saveWorld: (id: string) => unwrap(commands.saveWorld(id)),
};
