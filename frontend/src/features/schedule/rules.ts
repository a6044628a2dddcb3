// The schedule tab's rules and texts, apart from the view so they can be checked alone.
import type { NotifyPrefsDto, ScheduledTaskDto, ScheduleViolation } from '../../lib/types.gen';
import { scheduleSummary } from '../../lib/backup-schedule';

export const rssMin = 2048;
export const rssSliderMax = 32768;
export const rssStep = 256;
export const rssDefault = 4096;
export const rssWarnRatio = 0.8;
export const announceMin = 30;
export const announceMax = 3600;
export const announceDefault = '300';

/** Why the edited memory threshold cannot be saved, or null. */
export function validateThreshold(text: string): string | null {
  if (!/^\d+$/.test(text)) return 'Must be a whole number';
  if (Number(text) < rssMin) return `Must be at least ${rssMin} MB`;
  return null;
}

/** A threshold on a whole GiB reads in GB with one decimal, any other in whole MB. */
export function thresholdText(mb: number): string {
  return mb % 1024 === 0 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

/** The usage bar's fill in percent and whether it takes the warning colour. */
export function memoryBar(rssMb: number, thresholdMb: number): { percent: number; warn: boolean } {
  const ratio = rssMb / thresholdMb;
  return { percent: Math.min(100, ratio * 100), warn: ratio > rssWarnRatio };
}

/** Why the announce lead time cannot be saved, or null; the text is trimmed first. */
export function validateLeadTime(text: string): string | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return 'Must be a whole number';
  const secs = Number(trimmed);
  if (secs < announceMin || secs > announceMax) return `Must be between ${announceMin} and ${announceMax} seconds`;
  return null;
}

export const notifyToggles = [
  ['crash', 'Crash / crash-loop'],
  ['update', 'Update applied'],
  ['backup', 'Backup failed'],
  ['joins', 'Player joins'],
] as const;
export type NotifyKey = (typeof notifyToggles)[number][0];

export function notifyRequest(override: string, selected: readonly NotifyKey[]): NotifyPrefsDto {
  const trimmed = override.trim();
  const prefs: NotifyPrefsDto = { webhook_override: trimmed === '' ? null : trimmed };
  for (const [key] of notifyToggles) prefs[key] = selected.includes(key);
  return prefs;
}

export function webhookPlaceholder(settingsFailed: boolean, globalWebhook: string | undefined | null): string {
  if (settingsFailed) return 'Blank uses the global webhook (App settings)';
  if (globalWebhook?.trim()) return 'Uses the global webhook (App settings)';
  return 'https://discord.com/api/webhooks/…';
}

export type TaskAction = 'Restart' | 'Backup' | 'Update' | 'Announce';
export const taskActions: readonly TaskAction[] = ['Restart', 'Backup', 'Update', 'Announce'];

export type Preset = { label: string; cron: string; action: TaskAction } | { label: 'Custom' };
export const presets: readonly Preset[] = [
  { label: 'Daily restart 04:00 (0 4 * * *)', cron: '0 4 * * *', action: 'Restart' },
  { label: 'Restart every 6h (0 */6 * * *)', cron: '0 */6 * * *', action: 'Restart' },
  { label: 'Daily backup 03:30 (30 3 * * *)', cron: '30 3 * * *', action: 'Backup' },
  { label: 'Hourly announce (0 * * * *)', cron: '0 * * * *', action: 'Announce' },
  { label: 'Custom' },
];

export function taskLabel(task: ScheduledTaskDto): string {
  return task.action === 'Announce' ? `Announce: ${task.message}` : task.action;
}

/** The daily form reads as in the backups policy line; any other cron is named as written. */
export function cronDescription(cron: string): string {
  const daily = scheduleSummary([{ id: '', cron, enabled: true, action: 'Backup' }]);
  return daily.startsWith('Daily at ') ? daily : `cron ${cron}`;
}

export const switchName = (task: ScheduledTaskDto) => `Enable ${taskLabel(task)}, ${cronDescription(task.cron)}`;

export type TaskForm = { cron: string; action: string; message: string };

/** Field messages of the add dialog, empty when the task may be added. */
export function validateTask(form: TaskForm): Partial<Record<keyof TaskForm, string>> {
  const errors: Partial<Record<keyof TaskForm, string>> = {};
  if (form.cron.trim() === '') errors.cron = 'Cron expression is required';
  if (!taskActions.includes(form.action as TaskAction)) errors.action = 'Choose an action';
  else if (form.action === 'Announce' && form.message.trim() === '') errors.message = 'Message is required for Announce';
  return errors;
}

export function newTask(form: TaskForm): ScheduledTaskDto {
  const cron = form.cron.trim();
  const action = form.action as TaskAction;
  return action === 'Announce' ? { id: '', cron, enabled: true, action, message: form.message.trim() } : { id: '', cron, enabled: true, action };
}

// Each edit changes one entry and leaves every other one as the server sent it, so rows this build does not
// understand go back unchanged.
export type ListEdit = { kind: 'add'; task: ScheduledTaskDto } | { kind: 'toggle'; id: string; enabled: boolean } | { kind: 'delete'; id: string };

export function applyEdit(list: readonly ScheduledTaskDto[], edit: ListEdit): ScheduledTaskDto[] {
  switch (edit.kind) {
    case 'add':
      return [...list, edit.task];
    case 'toggle':
      return list.map((task) => (task.id === edit.id ? { ...task, enabled: edit.enabled } : task));
    case 'delete':
      return list.filter((task) => task.id !== edit.id);
  }
}

export function violationsByTask(violations: readonly ScheduleViolation[]): Record<string, string> {
  return Object.fromEntries(violations.map((v) => [v.task_id, v.message]));
}
