// The confirmation before the application installs its own update, which the update offer (toast, title-bar chip)
// and the settings view's install button both open.
import { hasShell } from '../lib/bridge';
import { commands } from '../lib/commands.gen';
import { errorText, unwrap } from '../lib/result';
import { toast } from '../lib/toast';
import type { InstanceRow } from '../lib/types.gen';
import { openConfirm } from '../stores/confirm';
import { useUpdateStore } from '../stores/update-store';
import { playersOnline } from '../instances/queries';

const installNotesLine = (notes: string | null | undefined): string | null =>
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
      unwrap(commands.appUpdateInstall()).catch((error: unknown) => toast('destructive', 'The update could not be installed', { description: errorText(error), fix: true }));
    },
  });
}
