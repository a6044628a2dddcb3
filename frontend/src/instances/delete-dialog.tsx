// Asks before a server is removed from Hostwarden; closes only once the delete succeeded.
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { describeError } from '../lib/toast';
import { useDelete } from './operations';
import { useFocusReturn } from '../components/focus-return';

export function DeleteDialog({ id, name, open, onOpenChange }: { id: string; name: string; open: boolean; onOpenChange: (open: boolean) => void }) {
  const returnFocus = useFocusReturn(open);
  const remove = useDelete();
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="dialog-overlay" />
        <AlertDialog.Content onCloseAutoFocus={returnFocus} className="dialog" data-testid="delete-dialog">
          <AlertDialog.Title className="dialog-title">Delete “{name}”?</AlertDialog.Title>
          <AlertDialog.Description className="dialog-body">
            This stops the server (or cancels an in-flight install) and removes it from Hostwarden. Its install directory and world saves
            are left on disk.
          </AlertDialog.Description>
          <div className="dialog-actions">
            <AlertDialog.Cancel asChild>
              <button className="btn">Cancel</button>
            </AlertDialog.Cancel>
            <button
              className="btn btn-danger"
              disabled={remove.isPending}
              onClick={() => remove.mutate(id, { onSuccess: () => onOpenChange(false), onError: describeError })}
            >
              Delete
            </button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
