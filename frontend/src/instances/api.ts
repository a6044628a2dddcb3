// The instance commands, unwrapped: a failure is thrown with the back end's text.
import { commands } from '../lib/commands.gen';
import { unwrap } from '../lib/result';

export const instancesApi = {
  list: () => unwrap(commands.instancesList()),
  start: (id: string) => unwrap(commands.instanceStart(id)),
  stop: (id: string) => unwrap(commands.instanceStop(id)),
  forceStop: (id: string) => unwrap(commands.instanceForceStop(id)),
  install: (id: string) => unwrap(commands.instanceInstall(id)),
  verify: (id: string) => unwrap(commands.instanceVerify(id)),
  restart: (id: string) => unwrap(commands.instanceRestart(id)),
  stopIn: (id: string, secs: number, message: string | null, announce: boolean) => unwrap(commands.instanceStopIn(id, secs, message, announce)),
  stopCancel: (id: string) => unwrap(commands.instanceStopCancel(id)),
  update: (id: string) => unwrap(commands.instanceUpdate(id)),
  updateNow: (id: string) => unwrap(commands.instanceUpdateNow(id)),
  remove: (id: string) => unwrap(commands.instanceDelete(id)),
  updateCheckNow: () => unwrap(commands.updateCheckNow()),
  updateAll: () => unwrap(commands.updateAll()),
  crashLogPath: (id: string) => unwrap(commands.crashLogPath(id)),
  revealPath: (path: string) => unwrap(commands.pathReveal(path)),
  setAutoRestart: (id: string, enabled: boolean) => unwrap(commands.instanceSetAutoRestart(id, enabled)),
  gameVersion: (id: string) => unwrap(commands.instanceGameVersion(id)),
};
