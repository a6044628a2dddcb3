// The server page's own fact: the save size.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const serverPageApi = {
  saveSize: (id: string) => unwrap(commands.saveFileSize(id)),
};
