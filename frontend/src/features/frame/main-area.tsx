// The main area: the current view, with the focus moved to it (without scrolling) on every change of view.
import { useEffect, useRef } from 'react';
import { useViewStore } from '../../stores/app-stores';
import { AppSettingsPlaceholder } from '../appsettings/app-settings-view';
import { Dashboard } from '../dashboard/dashboard';
import { ServerPage } from '../server-page/server-page';

export function MainArea() {
  const view = useViewStore((s) => s.view);
  const ref = useRef<HTMLElement>(null);
  const key = view.view === 'server' ? `server:${view.id}` : view.view;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    ref.current?.focus({ preventScroll: true });
  }, [key]);
  return (
    <main className="main-area" ref={ref} tabIndex={-1} data-testid="main-area">
      {view.view === 'dashboard' && <Dashboard />}
      {view.view === 'server' && <ServerPage key={view.id} id={view.id} />}
      {view.view === 'appsettings' && <AppSettingsPlaceholder />}
    </main>
  );
}
