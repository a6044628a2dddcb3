// The task list: every add, toggle and delete saves the whole list; a refused save marks the rows it names, and a
// stored task this build never runs is marked with the reason the back end gives.
import { counted } from '../../lib/format';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Fragment, useState } from 'react';
import { ErrorAlert, Toggle } from '../../components/controls';
import { EmptyState, SectionCard, TableSkeleton } from '../../components/layout';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import { failureToast, toast } from '../../lib/toast';
import type { ScheduledTaskDto } from '../../lib/types.gen';
import { openConfirm } from '../../stores/confirm';
import { AddTaskDialog } from './add-task-dialog';
import { scheduleApi } from './api';
import { applyEdit, switchName, taskLabel, violationsByTask, type ListEdit } from './rules';

export const blockedText = 'Schedule save blocked. Fix the highlighted row(s).';

export function TasksCard({ id }: { id: string }) {
  const client = useQueryClient();
  const list = useQuery({ queryKey: queryKeys.scheduleList(id), queryFn: () => scheduleApi.list(id) });
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [adding, setAdding] = useState(false);
  const save = useMutation({
    mutationFn: (edit: ListEdit) => {
      const current = client.getQueryData<ScheduledTaskDto[]>(queryKeys.scheduleList(id)) ?? list.data ?? [];
      setRowErrors({});
      return scheduleApi.save(id, applyEdit(current, edit));
    },
    onSuccess: (result) => {
      if (result.applied) {
        toast('success', 'Schedule saved');
        return client.invalidateQueries({ queryKey: queryKeys.scheduleList(id) });
      }
      setRowErrors(violationsByTask(result.violations));
      toast('destructive', blockedText);
    },
    onError: (error) => void failureToast(error, 'Failed to save schedule'),
  });
  const runNow = useMutation({
    mutationFn: (taskId: string) => scheduleApi.runNow(id, taskId),
    onSuccess: () => void toast('success', 'Task run'),
    onError: (error) => void failureToast(error, 'Failed to run task'),
  });
  const busy = save.isPending || list.isFetching || list.isError;
  const askDelete = (task: ScheduledTaskDto) =>
    openConfirm({
      title: `Delete "${taskLabel(task)}"?`,
      pre: 'Removes this task from the schedule. This cannot be undone.',
      label: 'Delete',
      danger: true,
      onConfirm: () => save.mutate({ kind: 'delete', id: task.id }),
    });

  let body;
  if (list.isError)
    body = (
      <ErrorAlert title="Failed to load schedule" onRetry={() => void list.refetch()}>{errorText(list.error) || 'Failed to load schedule.'}</ErrorAlert>
    );
  else if (list.isPending) body = <TableSkeleton rows={3} />;
  else if (list.data.length === 0)
    body = <EmptyState title="No scheduled tasks yet" description="Add a restart, backup, update, or announce task." />;
  else
    body = (
      <table className="table" data-testid="schedule-table">
        <thead>
          <tr>
            <th>
              Cron <span className="muted">(UTC)</span>
            </th>
            <th>Action</th>
            <th>Enabled</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.data.map((task, index) => (
            <Fragment key={task.id || `new-${index}`}>
              <tr>
                <td className="mono">{task.cron}</td>
                <td>{taskLabel(task)}</td>
                <td>
                  <Toggle size="small" checked={task.enabled} label={switchName(task)} disabled={busy} onChange={(enabled) => save.mutate({ kind: 'toggle', id: task.id, enabled })} />
                </td>
                <td className="right">
                  <button className="btn btn-small" disabled={busy || runNow.isPending} onClick={() => runNow.mutate(task.id)}>
                    Run now
                  </button>
                  <button className="btn btn-small btn-danger" disabled={busy} onClick={() => askDelete(task)}>
                    Delete
                  </button>
                </td>
              </tr>
              {(rowErrors[task.id] ?? task.refused) && (
                <tr className="row-error" data-testid="task-row-error">
                  <td colSpan={4} className="field-error">
                    {rowErrors[task.id] ?? task.refused}
                  </td>
                </tr>
              )}
            </Fragment>
          ))}
        </tbody>
      </table>
    );
  return (
    <SectionCard
      title="Maintenance tasks"
      description={counted(list.data?.length ?? 0, 'task')}
      actions={
        <button className="btn btn-primary" disabled={busy} onClick={() => setAdding(true)}>
          Add task
        </button>
      }
    >
      {body}
      <AddTaskDialog open={adding} onOpenChange={setAdding} onAdd={(task) => save.mutate({ kind: 'add', task })} />
    </SectionCard>
  );
}
