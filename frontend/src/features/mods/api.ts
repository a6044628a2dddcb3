// The plug-in commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const modsApi = {
  status: (id: string) => unwrap(commands.paldefenderStatus(id)),
};
