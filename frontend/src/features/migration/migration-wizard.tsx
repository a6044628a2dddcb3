// The co-op save migration wizard's place; opened from a stopped server's card.
import * as Dialog from '@radix-ui/react-dialog';
import type { InstanceRow } from '../../lib/types.gen';

export function MigrationWizard({ row, onClose }: { row: InstanceRow; onClose: () => void }) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="migration-wizard">
          <Dialog.Title className="dialog-title">Migrate a co-op save into {row.spec.name}</Dialog.Title>
          <div className="dialog-actions">
            <Dialog.Close asChild>
              <button className="btn">Close</button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
