// The firewall, port mapping and connection check commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';

export const networkApi = {
  firewallStatus: (id: string) => unwrap(commands.firewallStatus(id)),
  firewallApply: (id: string) => unwrap(commands.firewallApply(id)),
  firewallRemove: (id: string) => unwrap(commands.firewallRemove(id)),
  upnpStatus: (id: string) => unwrap(commands.upnpStatus(id)),
  upnpMap: (id: string) => unwrap(commands.upnpMap(id)),
  upnpUnmap: (id: string) => unwrap(commands.upnpUnmap(id)),
  check: (id: string) => unwrap(commands.portListenCheck(id)),
};
