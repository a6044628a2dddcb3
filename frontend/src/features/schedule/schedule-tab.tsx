// An instance's unattended behaviour: memory watchdog, automatic updates, Discord notifications and cron tasks.
import { PageHeader } from '../../components/layout';
import type { InstanceRow, State } from '../../lib/types.gen';
import type { MetricsPayload } from '../../stores/event-store';
import { DiscordCard } from './discord-card';
import { TasksCard } from './tasks-card';
import { MemoryCard, UpdatePolicyCard } from './watchdog-cards';
import './schedule.css';

export function ScheduleTab({ row, state, live }: { row: InstanceRow; state: State; live: MetricsPayload | null }) {
  const id = row.spec.id;
  return (
    <div className="schedule-tab" data-testid="schedule-tab">
      <PageHeader title="Schedule" description="Auto-restart, automatic updates, and maintenance tasks." />
      <MemoryCard id={id} stored={row.spec.rss_restart_mb ?? null} rssMb={live?.rss_mb ?? null} running={state.state === 'running'} />
      <UpdatePolicyCard id={id} stored={row.spec.update_policy} />
      <DiscordCard id={id} />
      <TasksCard id={id} />
    </div>
  );
}
