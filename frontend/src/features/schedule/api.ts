// The schedule tab's commands: memory watchdog, update policy, Discord preferences and the task list.
import { commands } from '../../lib/commands.gen';
import { unwrap } from '../../lib/result';
import type { NotifyPrefsDto, ScheduledTaskDto, UpdatePolicyDto } from '../../lib/types.gen';

export const scheduleApi = {
  list: (id: string) => unwrap(commands.scheduleGet(id)),
  save: (id: string, entries: ScheduledTaskDto[]) => unwrap(commands.scheduleSave(id, entries)),
  runNow: (id: string, taskId: string) => unwrap(commands.scheduleRunNow(id, taskId)),
  setRssThreshold: (id: string, mb: number | null) => unwrap(commands.instanceSetRssThreshold(id, mb)),
  setUpdatePolicy: (id: string, policy: UpdatePolicyDto) => unwrap(commands.instanceSetUpdatePolicy(id, policy)),
  notifyPrefs: (id: string) => unwrap(commands.instanceNotifyPrefsGet(id)),
  saveNotifyPrefs: (id: string, prefs: NotifyPrefsDto) => unwrap(commands.instanceNotifyPrefsSave(id, prefs)),
  notifyTest: () => unwrap(commands.notifyTest()),
};
