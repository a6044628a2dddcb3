// The application root: the query cache and tooltips around the stream, the gate and the frame, with the
// page-wide hosts beside them (so live events, the close prompt and an install work while the gate shows).
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import * as Tooltip from '@radix-ui/react-tooltip';
import { ConfirmHost } from '../components/confirm-host';
import { Toaster } from '../components/toaster';
import { EventStreamProvider } from '../features/events/provider';
import { Shell } from './frame/shell';
import { ClosePromptController } from '../features/gates/close-prompt';
import { EulaGate } from '../features/gates/eula-gate';
import { InstallOverlayController } from '../features/gates/install-overlay';
import { lazyNamed, OnceOpened } from '../components/lazy';
import { queryClient } from '../lib/app-query-client';
import { useUpdateStore } from '../stores/update-store';

// The release notes are an asset of their own, loaded when first asked for.
const WhatsNewDialog = lazyNamed(() => import('../features/whats-new/whats-new-dialog'), 'WhatsNewDialog');

function WhatsNewHost() {
  const open = useUpdateStore((s) => s.whatsNewOpen);
  return (
    <OnceOpened open={open}>
      <WhatsNewDialog />
    </OnceOpened>
  );
}

export function App({ client = queryClient }: { client?: QueryClient }) {
  return (
    <QueryClientProvider client={client}>
      <Tooltip.Provider delayDuration={0}>
        <EventStreamProvider>
          <EulaGate>
            <Shell />
          </EulaGate>
        </EventStreamProvider>
        <Toaster />
        <ConfirmHost />
        <ClosePromptController />
        <InstallOverlayController />
        <WhatsNewHost />
      </Tooltip.Provider>
    </QueryClientProvider>
  );
}
