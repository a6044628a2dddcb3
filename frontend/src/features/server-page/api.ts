// The server page's own facts: the save size and the machine's memory.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const serverPageApi = {
  saveSize: (id: string) => unwrap(commands.saveFileSize(id)),
  systemMemoryMb: () => commands.systemMemoryMb(),
};
