// The line that says when backups run, which the backups tab shows and the schedule's rules name a daily time by.
import type { ScheduledTaskDto } from './types.gen';

export function scheduleSummary(tasks: readonly ScheduledTaskDto[] | undefined): string {
  const task = tasks?.find((t) => t.action === 'Backup' && t.enabled);
  if (!task) return 'Not scheduled';
  const fields = task.cron.trim().split(/\s+/);
  if (fields.length === 5 && fields.slice(2).every((f) => f === '*') && /^\d{1,2}$/.test(fields[0]) && /^\d{1,2}$/.test(fields[1])) {
    const minute = Number(fields[0]);
    const hour = Number(fields[1]);
    if (minute <= 59 && hour <= 23) return `Daily at ${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')}`;
  }
  return `Cron ${task.cron}`;
}
