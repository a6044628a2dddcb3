// The main area: the current view, with the focus moved to it (without scrolling) on every change of view.
import { Suspense, useEffect, useRef } from 'react';
import { lazyNamed } from '../../components/lazy';
import { useViewStore } from '../../stores/app-stores';
import { useInstanceDialogsStore } from '../../stores/instance-dialogs';
import { Dashboard } from '../../pages/dashboard/dashboard';

// The dashboard is the first page and comes with the entry; every other view is an asset loaded when first shown.
const ServerPage = lazyNamed(() => import('../../pages/server-page/server-page'), 'ServerPage');
const AppSettingsView = lazyNamed(() => import('../../features/app-settings/app-settings-view'), 'AppSettingsView');
const StopLaterDialog = lazyNamed(() => import('../../features/stop-later/stop-later-dialog'), 'StopLaterDialog');

export function MainArea() {
  const view = useViewStore((s) => s.view);
  const stopLater = useInstanceDialogsStore((s) => s.stopLater);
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
      <Suspense fallback={null}>
        {view.view === 'server' && <ServerPage key={view.id} id={view.id} />}
        {view.view === 'appsettings' && <AppSettingsView />}
        {/* One stop-later dialog for every view: the sidebar's menus open it from anywhere. */}
        {stopLater && <StopLaterDialog target={stopLater} onClose={() => useInstanceDialogsStore.getState().closeStopLater()} />}
      </Suspense>
    </main>
  );
}
