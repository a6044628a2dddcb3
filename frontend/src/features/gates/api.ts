// The commands of the gates: the agreement, the exit choices, the application's own update.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const gatesApi = {
  eulaAccept: () => unwrap(commands.eulaAccept()),
  shutdown: () => unwrap(commands.appShutdown()),
  closeKeepRunning: () => unwrap(commands.appCloseKeepRunning()),
  exitAck: () => commands.appExitAck(),
  exitCancel: () => commands.appExitCancel(),
  updateInstallStatus: () => commands.appUpdateInstallStatus(),
  updateCancel: () => commands.appUpdateCancel(),
};
