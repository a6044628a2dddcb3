// The plug-in commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const modsApi = {
  status: (id: string) => unwrap(commands.paldefenderStatus(id)),
  checkUpdate: (id: string) => unwrap(commands.paldefenderCheckUpdate(id)),
  versions: () => unwrap(commands.paldefenderVersions()),
  installLatest: (id: string) => unwrap(commands.paldefenderInstallLatest(id)),
  installFromZip: (id: string, zipPath: string) => unwrap(commands.paldefenderInstallFromZip(id, zipPath)),
  uninstall: (id: string, keepConfig: boolean) => unwrap(commands.paldefenderUninstall(id, keepConfig)),
};
