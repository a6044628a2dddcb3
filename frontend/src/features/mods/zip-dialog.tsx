// Install from an archive the operator already has; the dialog stays open when the back end refuses it.
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { PathField } from '../../components/path-field';
import { failureToast, toast } from '../../lib/toast';
import { modsApi } from './api';
import { refreshPlugin } from './queries';
import { stopFirstText } from './rules';
import { ReasonedButton } from '../../components/reasoned-button';
import { useFocusReturn } from '../../components/focus-return';

export function ZipDialog({ id, open, onOpenChange, stopped }: { id: string; open: boolean; onOpenChange: (open: boolean) => void; stopped: boolean }) {
  const returnFocus = useFocusReturn(open);
  const client = useQueryClient();
  const [path, setPath] = useState('');
  useEffect(() => {
    if (open) setPath('');
  }, [open]);
  const install = useMutation({
    mutationFn: (zipPath: string) => modsApi.installFromZip(id, zipPath),
    onSuccess: () => {
      onOpenChange(false);
      toast('success', 'PalDefender installed');
    },
    onError: (error) => void failureToast(error),
    onSettled: () => refreshPlugin(client, id),
  });
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog" data-testid="zip-dialog">
          <Dialog.Title className="dialog-title">Install PalDefender from zip</Dialog.Title>
          <Dialog.Description className="dialog-body">
            Path to a local PalDefender_Windows.zip-shaped archive. Hostwarden asks you to confirm any archive from outside its own PalDefender folder before it is installed.
          </Dialog.Description>
          <label className="label" htmlFor="zip-path">
            Zip path
          </label>
          <PathField
            id="zip-path"
            value={path}
            onChange={setPath}
            autoFocus
            placeholder="/home/you/Downloads/PalDefender_Windows.zip"
            filters={[{ name: 'Zip archive', extensions: ['zip'] }]}
            title="Choose a PalDefender zip"
          />
          <div className="dialog-actions">
            <Dialog.Close className="btn">Cancel</Dialog.Close>
            <ReasonedButton className="btn btn-primary" reason={stopped ? undefined : stopFirstText} disabled={path.trim() === '' || install.isPending || !stopped} onClick={() => install.mutate(path)}>
              Install
            </ReasonedButton>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
