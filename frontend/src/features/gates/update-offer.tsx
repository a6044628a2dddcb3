// The offer of a newer Hostwarden: its toast, the title-bar chips and the install confirmation.
import * as Tooltip from '@radix-ui/react-tooltip';
import { useQueryClient } from '@tanstack/react-query';
import { X } from 'lucide-react';
import { useEffect } from 'react';
import { hasShell } from '../../lib/bridge';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import { toast } from '../../lib/toast';
import type { InstanceRow } from '../../lib/types.gen';
import { windowEvents } from '../../lib/window-events';
import { openConfirm } from '../../stores/confirm';
import { useUpdateStore } from '../../stores/update-store';
import { playersOnline } from '../../instances/queries';
import { gatesApi } from './api';

export const installNotesLine = (notes: string | null | undefined): string | null =>
  notes?.split(/\r?\n/).map((line) => line.trim()).find((line) => line !== '') ?? null;

export function openInstallConfirmation(rows: readonly InstanceRow[] | undefined): void {
  const offer = useUpdateStore.getState().available;
  const players = playersOnline(rows);
  openConfirm({
    title: offer ? `Install Hostwarden v${offer.version}?` : 'Install update?',
    pre: installNotesLine(offer?.notes) ?? '',
    detail: 'Installing saves and stops every running server first.',
    post: 'Hostwarden closes and reopens on its own to finish.',
    label: 'Install now',
    playerWarning: players > 0 ? { count: players, note: 'each server announces its shutdown to them before it stops.' } : undefined,
    secondary: { label: 'View changes', onSelect: () => useUpdateStore.getState().openWhatsNew('offer') },
    onConfirm: () => {
      if (!hasShell()) return;
      gatesApi.updateInstall().catch((error: unknown) => toast('destructive', 'The update could not be installed', { description: errorText(error) }));
    },
  });
}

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
        (error: unknown) => toast('destructive', 'Update notifications are unavailable', { description: errorText(error) }),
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
