// The settings editor's commands.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';
import type { SettingChange } from '../../lib/types.gen';

export const settingsApi = {
  catalog: () => commands.settingsCatalog(),
  get: (id: string) => unwrap(commands.settingsGet(id)),
  save: (id: string, changes: SettingChange[]) => unwrap(commands.settingsSave(id, changes)),
  restart: (id: string) => unwrap(commands.instanceRestart(id)),
  worldOptionStatus: (id: string) => unwrap(commands.worldoptionStatus(id)),
  worldOptionRepair: (id: string) => unwrap(commands.worldoptionRepair(id)),
};
