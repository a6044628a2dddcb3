// The backup commands and the schedule read of the policy line.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const backupsApi = {
  list: (id: string) => unwrap(commands.backupsList(id)),
  now: (id: string) => unwrap(commands.backupNow(id)),
  restore: (id: string, zipPath: string) => unwrap(commands.backupRestore(id, zipPath)),
  schedule: (id: string) => unwrap(commands.scheduleGet(id)),
};
