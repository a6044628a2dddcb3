// The tab row's names, labels and the content each tab mounts.
import { Suspense, type ReactNode } from 'react';
import { lazyNamed } from '../../components/lazy';
import type { InstanceRow, State } from '../../lib/types.gen';
import type { MetricsPayload } from '../../stores/event-store';
import { useNavGuardStore } from '../../stores/nav-guard';

// Each tab's code is an asset of its own, loaded when the tab is first opened.
const ConsoleTab = lazyNamed(() => import('../../features/console/console-tab'), 'ConsoleTab');
const PlayersTab = lazyNamed(() => import('../../features/players/players-tab'), 'PlayersTab');
const SettingsTab = lazyNamed(() => import('../../features/settings/settings-tab'), 'SettingsTab');
const BackupsTab = lazyNamed(() => import('../../features/backups/backups-tab'), 'BackupsTab');
const NetworkTab = lazyNamed(() => import('../../features/network/network-tab'), 'NetworkTab');
const ScheduleTab = lazyNamed(() => import('../../features/schedule/schedule-tab'), 'ScheduleTab');
const ModsTab = lazyNamed(() => import('../../features/mods/mods-tab'), 'ModsTab');

export const tabs = ['overview', 'console', 'players', 'settings', 'backups', 'schedule', 'network', 'mods'] as const;
export type TabName = (typeof tabs)[number];

export type TabCounts = { players: number | null; backups: number | null; modsInstalled: boolean };

const plain: Record<TabName, string> = {
  overview: 'Overview',
  console: 'Console',
  players: 'Players',
  settings: 'Settings',
  backups: 'Backups',
  schedule: 'Schedule',
  network: 'Network',
  mods: 'Mods',
};

export function tabLabel(tab: TabName, counts: TabCounts): string {
  if (tab === 'players' && counts.players !== null) return `Players · ${counts.players}`;
  if (tab === 'backups' && counts.backups !== null) return `Backups · ${counts.backups}`;
  if (tab === 'mods' && counts.modsInstalled) return 'Mods · 1';
  return plain[tab];
}

// The page hands the Settings tab's unsaved edits to the navigation guard.
const setDirty = (dirty: boolean) => useNavGuardStore.getState().setDirty(dirty);

type TabView = (props: { row: InstanceRow; state: State; live: MetricsPayload | null }) => ReactNode;

// The tabs below the Overview; each one's view comes from its own feature folder.
const views: Partial<Record<TabName, TabView>> = {
  console: ({ row, state }) => <ConsoleTab id={row.spec.id} state={state} />,
  players: ({ row, state }) => <PlayersTab id={row.spec.id} state={state} />,
  settings: ({ row, state }) => <SettingsTab id={row.spec.id} state={state} onDirty={setDirty} />,
  backups: ({ row, state }) => <BackupsTab row={row} state={state} />,
  schedule: ({ row, state, live }) => <ScheduleTab row={row} state={state} live={live} />,
  network: ({ row }) => <NetworkTab spec={row.spec} />,
  mods: ({ row, state }) => <ModsTab row={row} state={state} />,
};

export function tabContent(tab: TabName, row: InstanceRow, state: State, live: MetricsPayload | null): ReactNode {
  const View = views[tab];
  if (!View) return <p className="muted">{plain[tab]} is not available in this build yet.</p>;
  return (
    <Suspense fallback={null}>
      <View row={row} state={state} live={live} />
    </Suspense>
  );
}
