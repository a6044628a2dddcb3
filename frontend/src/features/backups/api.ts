// The backup commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const backupsApi = {
  list: (id: string) => unwrap(commands.backupsList(id)),
};
