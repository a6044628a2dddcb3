// The home view: the totals, a card per server, the batch actions, and the dialogs that create and import servers.
import { useQueryClient } from '@tanstack/react-query';
import { Plus, RefreshCw } from 'lucide-react';
import { Suspense, useEffect, useRef, useState } from 'react';
import iconUrl from '../../assets/hostwarden-icon.png';
import { ErrorAlert } from '../../components/controls';
import { lazyNamed, OnceOpened } from '../../components/lazy';
import { PageHeader } from '../../components/layout';
import { counted } from '../../lib/format';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import type { InstanceRow, Spec } from '../../lib/types.gen';
import { describeError, toast } from '../../lib/toast';
import { openConfirm } from '../../stores/confirm';
import { useEventStore } from '../../stores/event-store';
import { useInstanceDialogsStore } from '../../stores/instance-dialogs';
import { useUpdateAvailabilityStore } from '../../stores/game-updates';
import { instancesApi } from '../../instances/api';
import { useUpdateAll, useUpdateCheckNow } from '../../instances/operations';
import { useInstancesList } from '../../instances/queries';
import { startable } from '../../instances/state';
import { useBatch } from './batch';
import { dashboardTotals, headerDescription, updateAllToast } from './figures';
import { ServerCard } from './server-card';
import { StatsStrip } from './stats-strip';

// The dialogs and their forms are assets of their own, loaded when first opened.
const CreateDialog = lazyNamed(() => import('../../features/create/create-dialog'), 'CreateDialog');
const ImportDialog = lazyNamed(() => import('../../features/import/import-dialog'), 'ImportDialog');
const MigrationWizard = lazyNamed(() => import('../../features/migration/migration-wizard'), 'MigrationWizard');

function LoadingBody() {
  return (
    <div aria-busy="true" data-testid="dashboard-loading">
      <div className="stats-strip">
        {[0, 1, 2, 3].map((index) => (
          <div key={index} className="card stat-tile shimmer" />
        ))}
      </div>
      <div className="card-grid">
        {[0, 180, 360].map((delay) => (
          <div key={delay} className="card shimmer placeholder-card" style={{ animationDelay: `${delay}ms` }} />
        ))}
      </div>
    </div>
  );
}

function EmptyBody({ onCreate, onImport }: { onCreate: () => void; onImport: () => void }) {
  return (
    <div className="dashboard-empty" data-testid="dashboard-empty">
      <div className="empty-ring">
        <img src={iconUrl} width={68} height={68} alt="" />
      </div>
      <h2 className="empty-title">No servers yet. Let's hatch one.</h2>
      <p className="muted">
        Spin up a fresh dedicated server, or import one you already run. Either way you'll be watching players join in about two minutes.
      </p>
      <div className="empty-actions">
        <button className="btn btn-primary" onClick={onCreate}>
          <Plus size={14} aria-hidden /> Create server
        </button>
        <button className="btn" onClick={onImport}>
          Import existing
        </button>
      </div>
      <p className="muted small">Choose an existing PalServer install to import.</p>
    </div>
  );
}

// The heading of the card of server `id`, while it is shown.
function cardHeading(id: string | null): HTMLElement | null {
  return id ? document.querySelector<HTMLElement>(`[data-instance="${CSS.escape(id)}"] .card-name`) : null;
}

export function Dashboard() {
  const client = useQueryClient();
  const list = useInstancesList();
  const rows = list.data ?? [];
  const metrics = useEventStore((s) => s.metricsByInstance);
  const flags = useUpdateAvailabilityStore((s) => s.available);
  const totals = dashboardTotals(list.isError ? [] : rows, metrics, flags);
  const [createOpen, setCreateOpen] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const [migrating, setMigrating] = useState<InstanceRow | null>(null);
  const startAll = useBatch(instancesApi.start);
  const stopAll = useBatch(instancesApi.stop);
  const updateAll = useUpdateAll();
  const check = useUpdateCheckNow();
  const loadedEmpty = list.isSuccess && rows.length === 0;
  const noBatch = !list.isSuccess;

  const idsWhere = (test: (state: string) => boolean) => {
    return rows.filter((row) => test(row.state.state)).map((row) => row.spec.id);
  };
  const namesOf = (ids: string[]) => ids.map((id) => rows.find((row) => row.spec.id === id)?.spec.name ?? id);
  const refresh = () => client.invalidateQueries({ queryKey: queryKeys.instances }, { cancelRefetch: true });

  // A server just created: its card's heading takes focus once the card is shown, when the control that opened the
  // Create dialog went with the empty state (focus would fall to the page's body). An opener still in place keeps it.
  const arrived = useRef<string | null>(null);
  const headingOfCreated = () => {
    const heading = cardHeading(arrived.current);
    if (heading) arrived.current = null;
    return heading;
  };
  const onCreated = (spec: Spec) => {
    arrived.current = spec.id;
    void refresh();
  };
  useEffect(() => {
    const heading = cardHeading(arrived.current);
    if (!heading) return;
    const active = document.activeElement;
    // Inside the closing dialog, the dialog's own close hands focus on (`headingOfCreated`).
    if (active instanceof HTMLElement && active !== document.body && active.closest('[role="dialog"]')) return;
    arrived.current = null;
    if (!active || active === document.body) heading.focus();
  }, [list.data]);

  const requestStartAll = () => {
    if (startAll.busy()) return;
    const ids = idsWhere((state) => startable.has(state as never));
    if (ids.length === 0) return;
    openConfirm({
      title: 'Start all servers?',
      pre: `This starts ${counted(ids.length, 'server')}, one after another.`,
      label: 'Start all',
      onConfirm: () => startAll.run(ids),
    });
  };
  const openStopAllLater = () => {
    const ids = idsWhere((state) => state === 'running');
    useInstanceDialogsStore.getState().openStopLater({ ids, names: namesOf(ids), players: totals.players });
  };
  const requestStopAll = () => {
    if (stopAll.busy()) return;
    const ids = idsWhere((state) => state === 'running');
    if (ids.length === 0) return;
    openConfirm({
      title: 'Stop all servers?',
      pre: `This stops ${counted(ids.length, 'server')}, one after another.`,
      label: 'Stop all',
      playerWarning: totals.players > 0 ? { count: totals.players } : undefined,
      secondary: { label: 'Stop all in…', onSelect: openStopAllLater },
      onConfirm: () => stopAll.run(ids),
    });
  };
  const requestUpdateAll = () => {
    const available = useUpdateAvailabilityStore.getState().available;
    const pending = rows.filter((row) => row.spec.id in available).map((row) => row.spec.id);
    if (pending.length === 0) return;
    const players = rows
      .filter((row) => pending.includes(row.spec.id) && row.state.state === 'running')
      .reduce((sum, row) => sum + (metrics[row.spec.id]?.latest?.players ?? 0), 0);
    openConfirm({
      title: 'Update all servers?',
      pre: `This dispatches the patch-day update for ${counted(pending.length, 'server')} with a pending update.`,
      label: 'Update all',
      playerWarning: players > 0 ? { count: players } : undefined,
      onConfirm: () =>
        updateAll.mutate(undefined, { onSuccess: (ids) => toast('success', updateAllToast(ids.length, pending.length)), onError: describeError }),
    });
  };
  const checkForUpdates = () => check.mutate(undefined, { onSuccess: () => toast('success', 'Checked for updates'), onError: describeError });

  const actions = loadedEmpty ? undefined : (
    <>
      <button className="btn" disabled={noBatch || startAll.running} onClick={requestStartAll}>
        Start all
      </button>
      <button className="btn" disabled={noBatch || stopAll.running} onClick={requestStopAll}>
        Stop all
      </button>
      <button className="btn btn-quiet" disabled={check.isPending} onClick={checkForUpdates}>
        <RefreshCw size={14} aria-hidden /> {check.isPending ? 'Checking…' : 'Check for updates'}
      </button>
      <button className="btn" onClick={() => setImportOpen(true)}>
        Import
      </button>
      <button className="btn btn-primary" onClick={() => setCreateOpen(true)}>
        <Plus size={14} aria-hidden /> New server
      </button>
    </>
  );

  let body;
  if (list.isError)
    body = (
      <ErrorAlert title="Can’t reach the agent" onRetry={() => void list.refetch()}>{errorText(list.error) || 'Failed to load servers.'}</ErrorAlert>
    );
  else if (!list.isSuccess) body = <LoadingBody />;
  else if (rows.length === 0) body = <EmptyBody onCreate={() => setCreateOpen(true)} onImport={() => setImportOpen(true)} />;
  else
    body = (
      <>
        <StatsStrip totals={totals} onUpdateAll={requestUpdateAll} updatingAll={updateAll.isPending} />
        <div className="card-grid">
          {rows.map((row) => (
            <ServerCard key={row.spec.id} row={row} onMigrate={setMigrating} />
          ))}
        </div>
      </>
    );

  return (
    <div className="page dashboard" data-testid="dashboard">
      <PageHeader title="Dashboard" description={headerDescription(totals, loadedEmpty)} actions={actions} />
      {body}
      <OnceOpened open={createOpen}>
        <CreateDialog open={createOpen} onOpenChange={setCreateOpen} onCreated={onCreated} focusInstead={headingOfCreated} />
      </OnceOpened>
      <OnceOpened open={importOpen}>
        <ImportDialog open={importOpen} onOpenChange={setImportOpen} onImported={refresh} />
      </OnceOpened>
      <Suspense fallback={null}>{migrating && <MigrationWizard row={migrating} onClose={() => setMigrating(null)} />}</Suspense>
    </div>
  );
}
