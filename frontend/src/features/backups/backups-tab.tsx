// The instance's archives: back up now, the policy line, and restore over the world (stopping and starting the
// server around it when it runs).
import { counted } from '../../lib/format';
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useRef, useState, type RefObject } from 'react';
import { ErrorAlert } from '../../components/controls';
import { CopyField } from '../../components/copy-field';
import { EmptyState, PageHeader, TableSkeleton } from '../../components/layout';
import { invalidateInstances } from '../../lib/query-client';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import { failureToast, toast } from '../../lib/toast';
import type { BackupInfoDto, InstanceRow, RestoreReportDto, State } from '../../lib/types.gen';
import { openConfirm } from '../../stores/confirm';
import { appSettingsQuery } from '../../lib/app-settings';
import { instancesApi } from '../../instances/api';
import { cachedState, useInstancesList } from '../../instances/queries';
import { useStart, useStop } from '../../instances/operations';
import { usePlayers } from '../../instances/players';
import { backupsApi } from './api';
import { useBackupsList, useSchedule } from './queries';
import { runRestore } from './restore-sequence';
import { scheduleSummary } from '../../lib/backup-schedule';
import { archiveSize, fileName } from './texts';
import { useFocusReturn } from '../../components/focus-return';

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The tab of the server page that holds `inside`: where focus goes when the control that started a restore is gone.
function tabOf(inside: HTMLElement | null): HTMLElement | null {
  const panel = inside?.closest('[role="tabpanel"]');
  const tab = panel?.getAttribute('aria-labelledby');
  return tab ? document.getElementById(tab) : null;
}

function ReportDialog({
  report,
  open,
  onOpenChange,
  home,
}: {
  report: RestoreReportDto | null;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  home: RefObject<HTMLDivElement | null>;
}) {
  // The report opens from code when the restore ends, while the button that started it may be gone or disabled.
  const returnFocus = useFocusReturn(open && report !== null, () => tabOf(home.current));
  return (
    <Dialog.Root open={open && report !== null} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog" aria-describedby={undefined} data-testid="restore-report">
          <Dialog.Title className="dialog-title">Restore complete</Dialog.Title>
          {report && (
            <div className="dialog-body">
              <p>{counted(report.files_verified, 'file')} verified.</p>
              <p>World: {report.world_guid}</p>
              {report.pre_restore_dir && (
                <p>
                  Previous world moved aside to <span className="mono">{report.pre_restore_dir}</span>
                </p>
              )}
              {report.restored_config_dir && (
                <p>
                  Config restored from <span className="mono">{report.restored_config_dir}</span>
                </p>
              )}
            </div>
          )}
          <div className="dialog-actions">
            <Dialog.Close className="btn">Close</Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function BackupsTab({ row, state }: { row: InstanceRow; state: State }) {
  const id = row.spec.id;
  const name = row.spec.name || 'this server';
  const client = useQueryClient();
  const list = useInstancesList();
  const backups = useBackupsList(id);
  const schedule = useSchedule(id);
  const settings = useQuery(appSettingsQuery);
  const players = usePlayers(id, state.state === 'running');
  const stop = useStop();
  const start = useStart();
  const [restoring, setRestoring] = useState(false);
  const guard = useRef(false);
  const [report, setReport] = useState<RestoreReportDto | null>(null);
  const [reportOpen, setReportOpen] = useState(false);
  const tabRoot = useRef<HTMLDivElement>(null);
  const backupNow = useMutation({
    mutationFn: () => backupsApi.now(id),
    onSuccess: () => {
      toast('success', 'Backup complete');
      return client.invalidateQueries({ queryKey: queryKeys.backupsList(id) });
    },
    onError: (error) => void failureToast(error, 'Backup failed'),
  });
  const busy = restoring || stop.isPending || start.isPending;

  const effectiveState = () => cachedState(client, id);

  const restore = async (entry: BackupInfoDto) => {
    if (guard.current) return;
    guard.current = true;
    setRestoring(true);
    const outcome = await runRestore({
      running: () => effectiveState()?.state === 'running',
      stop: () => stop.mutateAsync(id),
      liveStopped: () => cachedState(client, id)?.state === 'stopped',
      listedStopped: async () => {
        const rows = await instancesApi.list();
        client.setQueryData(queryKeys.instancesList, rows);
        return rows.find((r) => r.spec.id === id)?.state.state === 'stopped';
      },
      restore: () => backupsApi.restore(id, entry.path),
      start: () => start.mutateAsync(id),
      now: Date.now,
      sleep,
    });
    if (outcome.report) {
      setReport(outcome.report);
      setReportOpen(true);
      toast('success', 'Restore complete');
      for (const queryKey of [queryKeys.backupsList(id), queryKeys.settingsDetail(id), queryKeys.worldOption(id)]) void client.invalidateQueries({ queryKey });
      void invalidateInstances(client);
    }
    if (outcome.error) toast('destructive', outcome.error, { fix: true });
    if (outcome.startError) toast('destructive', outcome.startError, { fix: true });
    guard.current = false;
    setRestoring(false);
  };

  const requestRestore = (entry: BackupInfoDto) => {
    const file = fileName(entry.path);
    const count = state.state === 'running' ? (players.data?.length ?? 0) : 0;
    openConfirm({
      title: `Restore "${file}"?`,
      pre: (
        <>
          Stops {name}, snapshots the current world first, then restores <span className="mono">{file}</span>.
        </>
      ),
      label: 'Restore',
      playerWarning: count > 0 ? { count } : undefined,
      onConfirm: () => void restore(entry),
    });
  };

  const keep = settings.data?.keep_last;
  const root = settings.data?.backup_root;
  let body;
  if (backups.isError || list.isError)
    body = (
      <ErrorAlert title="Can’t reach the agent">{(backups.isError && errorText(backups.error)) || 'Failed to load backups.'}</ErrorAlert>
    );
  else if (backups.isPending) body = <TableSkeleton rows={3} />;
  else if (backups.data.length === 0)
    body = <EmptyState title="No backups yet" description="Back up now, or set up a schedule." />;
  else
    body = (
      <table className="table backups-table" data-testid="backups-table">
        <colgroup>
          <col className="backups-col-created" />
          <col className="backups-col-build" />
          <col className="backups-col-server" />
          <col className="backups-col-world" />
          <col className="backups-col-size" />
          <col />
          <col className="backups-col-action" />
        </colgroup>
        <thead>
          <tr>
            <th>Created</th>
            <th>Build</th>
            <th>Server</th>
            <th>World</th>
            <th>Size</th>
            <th>File</th>
            <th>
              <span className="visually-hidden">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {backups.data.map((entry) => (
            <tr key={entry.path}>
              <td className="backups-created">{entry.created_utc_ms === null ? '—' : new Date(entry.created_utc_ms).toLocaleString()}</td>
              <td>{entry.buildid ?? '—'}</td>
              <td title={entry.slug}>{entry.slug}</td>
              <td className="mono small" title={entry.world_guid}>
                {entry.world_guid}
              </td>
              <td>{archiveSize(entry)}</td>
              <td className="mono small" title={fileName(entry.path)}>
                {fileName(entry.path)}
              </td>
              <td className="right">
                <button className="btn btn-small" disabled={busy} aria-label={`Restore ${fileName(entry.path)}`} onClick={() => requestRestore(entry)}>
                  Restore
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  return (
    <div className="backups-tab" data-testid="backups-tab" ref={tabRoot}>
      <PageHeader
        title="Backups"
        description={counted(backups.data?.length ?? 0, 'backup')}
        actions={
          <button className="btn btn-primary" title="Saves the world first" disabled={backupNow.isPending || busy} onClick={() => backupNow.mutate()}>
            {backupNow.isPending ? 'Backing up…' : 'Back up now'}
          </button>
        }
      />
      <div className="policy-line muted">
        <span>{scheduleSummary(schedule.data)}</span>
        {typeof keep === 'number' && <span>· keep last {keep}</span>}
        {root && (
          <span className="policy-root">
            · stored in <CopyField chip mono value={root} label="backup folder" />
          </span>
        )}
      </div>
      <section className="card section-card">
        <h2 className="section-title">All backups</h2>
        {body}
      </section>
      <ReportDialog report={report} open={reportOpen} onOpenChange={setReportOpen} home={tabRoot} />
    </div>
  );
}
