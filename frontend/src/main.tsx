import '@fontsource-variable/geist';
import './styles.css';
import { StrictMode, useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/app';
import { WindowErrorBoundary } from './app/frame/error-boundary';
import { ThemeProvider } from './components/theme';
import { tapEvents } from './features/events/tap';
import { appSettingsQuery } from './lib/app-settings';
import { appVersionQuery } from './lib/app-version';
import { instancesListQuery } from './instances/queries';
import { queryClient } from './lib/app-query-client';
import { NoSession } from './app/no-session';
import { Channel, followLaunchAddresses, hasShell, invoke, listen, onSessionChange, sessionRefusal } from './lib/bridge';

// For diagnostics and the end-to-end tests: the page's own bridge, which any script of the page could reach
// anyway, and a listener on the page's own event stream.
Object.assign(globalThis, { __hostwardenBridge: { Channel, invoke, listen, tapEvents } });

const root = document.getElementById('root');
if (!root) throw new Error('Root element #root not found');

// What the first paint needs is asked for before React mounts: the agreement decides between gate and frame.
if (hasShell()) {
  void queryClient.prefetchQuery(appSettingsQuery);
  void queryClient.prefetchQuery(instancesListQuery);
  void queryClient.prefetchQuery(appVersionQuery);
}

// A new address opened in this tab signs it in; what the page held before it belongs to no session and goes.
followLaunchAddresses();
let refused = sessionRefusal() !== null;
onSessionChange(() => {
  const now = sessionRefusal() !== null;
  if (refused && !now) queryClient.clear();
  refused = now;
});

// A page the shell gave no session (a spent address, say) says so, with the shell's sentence, instead of showing
// the agreement gate or a frame that cannot work.
function Root() {
  const refusal = useSyncExternalStore(onSessionChange, sessionRefusal);
  return refusal ? <NoSession refusal={refusal} /> : <App />;
}

addEventListener('unhandledrejection', (event) => console.error('Unhandled promise rejection', event.reason));

// The first render replaces the boot splash inside #root.
createRoot(root).render(
  <StrictMode>
    <ThemeProvider>
      <WindowErrorBoundary client={queryClient}><Root /></WindowErrorBoundary>
    </ThemeProvider>
  </StrictMode>,
);
