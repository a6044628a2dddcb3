// The sidebar: version, navigation, one row per server with its state, and the agent footer.
import { useQuery } from '@tanstack/react-query';
import { LayoutDashboard, Settings } from 'lucide-react';
import mark from '../../assets/hostwarden-icon.png';
import type { InstanceRow } from '../../lib/types.gen';
import { useViewStore, type View } from '../../stores/app-stores';
import { useEventStore } from '../../stores/event-store';
import { guardedNavigate } from '../../stores/nav-guard';
import { InstanceContextMenu } from '../../instances/instance-menu';
import { useCurrentState, useInstancesList } from '../../instances/queries';
import { progressFigure } from '../../instances/state';
import { StatusDot } from '../../instances/state-display';
import { appVersionQuery } from '../../lib/app-version';
import { footerText, versionBadge } from './texts';

const navigate = (action: (s: ReturnType<typeof useViewStore.getState>) => void) => () => guardedNavigate(() => action(useViewStore.getState()));

function ServerRow({ row, active }: { row: InstanceRow; active: boolean }) {
  const state = useCurrentState(row);
  const latest = useEventStore((s) => s.metricsByInstance[row.spec.id]?.latest ?? null);
  return (
    <InstanceContextMenu row={row}>
      <button
        className={active ? 'nav-item server-row active' : 'nav-item server-row'}
        aria-current={active ? 'page' : undefined}
        title={row.spec.name}
        data-testid="server-row"
        onClick={navigate((s) => s.showServer(row.spec.id))}
      >
        <StatusDot state={state} size={8} />
        <span className="server-name">{row.spec.name}</span>
        <span className="server-figure mono">{progressFigure(state, latest)}</span>
      </button>
    </InstanceContextMenu>
  );
}

const isActive = (view: View, name: View['view'], id?: string) => view.view === name && (id === undefined || (view.view === 'server' && view.id === id));

export function Sidebar() {
  const view = useViewStore((s) => s.view);
  const version = useQuery(appVersionQuery);
  const list = useInstancesList();
  const rows = list.data ?? [];
  return (
    <nav className="sidebar" aria-label="Main" data-testid="sidebar">
      <div className="sidebar-head">
        <img src={mark} alt="" width={26} height={26} />
        <div>
          <div className="sidebar-name">Hostwarden</div>
          <div className="version-badge" data-testid="app-version">
            {versionBadge(version.isPending, version.isError, version.data)}
          </div>
        </div>
      </div>
      <div className="nav-scroll">
        <button
          className={isActive(view, 'dashboard') ? 'nav-item active' : 'nav-item'}
          aria-current={isActive(view, 'dashboard') ? 'page' : undefined}
          onClick={navigate((s) => s.showDashboard())}
        >
          <LayoutDashboard size={15} aria-hidden />
          <span>Dashboard</span>
        </button>
        {rows.length > 0 && <div className="nav-caption">Servers</div>}
        {rows.map((row) => (
          <ServerRow key={row.spec.id} row={row} active={isActive(view, 'server', row.spec.id)} />
        ))}
        <div className="nav-separator" />
        <button
          className={isActive(view, 'appsettings') ? 'nav-item active' : 'nav-item'}
          aria-current={isActive(view, 'appsettings') ? 'page' : undefined}
          onClick={navigate((s) => s.showAppSettings())}
        >
          <Settings size={15} aria-hidden />
          <span>App settings</span>
        </button>
      </div>
      <div className={list.isError ? 'sidebar-footer offline' : 'sidebar-footer'} data-testid="agent-footer">
        <span className="footer-dot" />
        <span>{footerText(list.isError, rows.length)}</span>
      </div>
    </nav>
  );
}
