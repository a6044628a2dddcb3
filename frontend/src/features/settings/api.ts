// The settings editor's commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const settingsApi = {
  get: (id: string) => unwrap(commands.settingsGet(id)),
};
