// One server's page: the header with its facts and actions, and the eight tabs (only the open one is mounted).
import { formatSaveSize } from '../../lib/format';
import * as Tabs from '@radix-ui/react-tabs';
import { ChevronLeft } from 'lucide-react';
import { useState } from 'react';
import { ErrorAlert } from '../../components/controls';
import { CopyField } from '../../components/copy-field';
import { keepFocusBelow } from '../../components/sticky-row';
import { errorText } from '../../lib/result';
import type { InstanceRow } from '../../lib/types.gen';
import { useViewStore } from '../../stores/app-stores';
import { useEventStore } from '../../stores/event-store';
import { guardedNavigate } from '../../stores/nav-guard';
import { useBackupsList } from '../../features/backups/queries';
import { StopCountdownChip } from '../../instances/countdown-chip';
import { useCurrentState, useInstancesList } from '../../instances/queries';
import { BrokenReason, HealthWarning, StatePill } from '../../instances/state-display';
import { useModsStatus } from '../../features/mods/queries';
import { formatUptime } from '../../features/overview/texts';
import { OverviewTab } from '../../features/overview/overview-tab';
import { useSettingsDetail } from '../../features/settings/queries';
import { useSaveSize } from './queries';
import { HeaderActions } from './actions';
import { tabContent, tabLabel, tabs, type TabName } from './tabs';
import './server-page.css';

export function monogram(name: string): string {
  const trimmed = name.trim();
  return trimmed === '' ? '?' : [...trimmed][0].toUpperCase();
}

function BackButton() {
  return (
    <button className="icon-button" aria-label="Back to dashboard" onClick={() => useViewStore.getState().showDashboard()}>
      <ChevronLeft size={16} aria-hidden />
    </button>
  );
}

function useLive(id: string, running: boolean) {
  const latest = useEventStore((s) => s.metricsByInstance[id]?.latest ?? null);
  return running ? latest : null;
}

function Header({ row }: { row: InstanceRow }) {
  const id = row.spec.id;
  const state = useCurrentState(row);
  const running = state.state === 'running';
  const live = useLive(id, running);
  const settings = useSettingsDetail(id);
  const saveSize = useSaveSize(id);
  const password = settings.data?.entries.find((entry) => entry.key === 'ServerPassword')?.value;
  const address = row.host_address ? row.host_address : `:${row.spec.ports.game}`;
  return (
    <header className="server-header">
      <button className="back-link" onClick={() => guardedNavigate(() => useViewStore.getState().showDashboard())}>
        <ChevronLeft size={14} aria-hidden /> Dashboard
      </button>
      <div className="server-title-row">
        <span className="monogram" aria-hidden>
          {monogram(row.spec.name)}
        </span>
        <h1 className="page-title server-page-name" title={row.spec.name}>
          {row.spec.name}
        </h1>
        <StatePill state={state} />
        <StopCountdownChip id={id} running={running} />
        <HeaderActions row={row} state={state} />
      </div>
      <div className="server-facts">
        <CopyField chip mono showLabel value={address} label="address" owner={row.spec.name} />
        {password && <CopyField chip masked showLabel value={password} label="password" owner={row.spec.name} />}
        {live && (
          <span data-testid="fact-players">
            <strong>{live.players}</strong>/{row.spec.max_players} players
          </span>
        )}
        {live && (
          <span data-testid="fact-uptime">
            up <strong>{formatUptime(live.uptime)}</strong>
          </span>
        )}
        {saveSize.data !== null && saveSize.data !== undefined && (
          <span>
            Level.sav <strong>{formatSaveSize(saveSize.data)}</strong>
          </span>
        )}
      </div>
      {state.state === 'broken' && <BrokenReason reason={state.reason} className="server-broken" />}
      <HealthWarning state={state} className="server-health" />
    </header>
  );
}

// Tabs change on a press only (manual activation): with focus activation a click also focused the trigger and
// asked the unsaved-settings question twice.
function TabRow({ row }: { row: InstanceRow }) {
  const [tab, setTab] = useState<TabName>('overview');
  const id = row.spec.id;
  const state = useCurrentState(row);
  const live = useLive(id, state.state === 'running');
  const backups = useBackupsList(id);
  const mods = useModsStatus(id);
  const counts = { players: live?.players ?? null, backups: backups.data?.length ?? null, modsInstalled: mods.data?.status === 'installed' };
  return (
    <Tabs.Root value={tab} activationMode="manual" onValueChange={(next) => next !== tab && guardedNavigate(() => setTab(next as TabName))}>
      <Tabs.List className="server-tabs" aria-label="Server sections" ref={keepFocusBelow}>
        {tabs.map((name) => (
          <Tabs.Trigger key={name} value={name} className="server-tab">
            {tabLabel(name, counts)}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      <Tabs.Content value={tab} className="server-tab-content">
        {tab === 'overview' ? <OverviewTab spec={row.spec} state={state} lastExitCode={row.last_exit_code ?? null} live={live} /> : tabContent(tab, row, state, live)}
      </Tabs.Content>
    </Tabs.Root>
  );
}

export function ServerPage({ id }: { id: string }) {
  const list = useInstancesList();
  if (list.isPending)
    return (
      <div className="server-page" data-testid="server-page">
        <BackButton />
        <p className="muted">Loading server…</p>
      </div>
    );
  if (list.isError)
    return (
      <div className="server-page" data-testid="server-page">
        <BackButton />
        <ErrorAlert title="Could not load this server" onRetry={() => void list.refetch()}>{errorText(list.error)}</ErrorAlert>
      </div>
    );
  const row = list.data.find((candidate) => candidate.spec.id === id);
  if (!row || !row.state)
    return (
      <div className="server-page" data-testid="server-page">
        <BackButton />
        <p className="muted">Instance not found.</p>
      </div>
    );
  return (
    <div className="server-page" data-testid="server-page">
      <Header row={row} />
      <TabRow row={row} />
    </div>
  );
}
