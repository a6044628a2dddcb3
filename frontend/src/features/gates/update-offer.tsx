// The offer of a newer Hostwarden: its toast and the title-bar chips, which open the install confirmation.
import * as Tooltip from '@radix-ui/react-tooltip';
import { useQueryClient } from '@tanstack/react-query';
import { X } from 'lucide-react';
import { useEffect } from 'react';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import { toast } from '../../lib/toast';
import { windowEvents } from '../../lib/window-events';
import { useUpdateStore } from '../../stores/update-store';
import { openInstallConfirmation } from '../../components/install-confirmation';

/** Listens to offers while the frame is mounted. */
export function useUpdateOfferListener(): void {
  const client = useQueryClient();
  useEffect(() => {
    let stopped = false;
    let stop: (() => void) | null = null;
    windowEvents.appUpdateAvailable
      .listen(({ version, notes }) => {
        useUpdateStore.getState().setAvailable({ version, notes: notes ?? null });
        toast('info', `Hostwarden ${version} is available`, {
          description: 'Installing saves and stops every running server first.',
          action: { label: 'Install now', onClick: () => openInstallConfirmation(client.getQueryData(queryKeys.instancesList)) },
          cancel: { label: 'Later' },
        });
      })
      .then(
        (unlisten) => {
          if (stopped) unlisten();
          else stop = unlisten;
        },
        (error: unknown) => toast('destructive', 'Update notifications are unavailable', { description: errorText(error), fix: true }),
      );
    return () => {
      stopped = true;
      stop?.();
    };
  }, [client]);
}

function Chip({ className, label, tooltip, onOpen, closeTooltip, onClose, testId }: { className: string; label: string; tooltip: string; onOpen: () => void; closeTooltip: string; onClose: () => void; testId: string }) {
  return (
    <span className={`title-chip ${className}`} data-testid={testId}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <button className="chip-main" onClick={onOpen}>
            <span className="chip-dot" aria-hidden />
            {label}
          </button>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="tooltip">{tooltip}</Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <button className="chip-close" aria-label={closeTooltip} onClick={onClose}>
            <X size={10} aria-hidden />
          </button>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="tooltip">{closeTooltip}</Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
    </span>
  );
}

export function UpdateChips() {
  const client = useQueryClient();
  const available = useUpdateStore((s) => s.available);
  const dismissed = useUpdateStore((s) => s.offerDismissed);
  const updatedTo = useUpdateStore((s) => s.updatedTo);
  const install = useUpdateStore((s) => s.install);
  if (available && !dismissed && !install)
    return (
      <Chip
        className="chip-offer"
        testId="update-chip"
        label="Update available"
        tooltip={`Hostwarden ${available.version} is available`}
        onOpen={() => openInstallConfirmation(client.getQueryData(queryKeys.instancesList))}
        closeTooltip="Hide until next launch"
        onClose={() => useUpdateStore.getState().dismissOffer()}
      />
    );
  if (updatedTo && !available)
    return (
      <Chip
        className="chip-updated"
        testId="updated-chip"
        label={`Updated to v${updatedTo}`}
        tooltip={`What's new in v${updatedTo}`}
        onOpen={() => useUpdateStore.getState().openWhatsNew('running')}
        closeTooltip="Dismiss"
        onClose={() => useUpdateStore.getState().setUpdatedTo(null)}
      />
    );
  return null;
}
