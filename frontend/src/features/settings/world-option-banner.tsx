// A WorldOption.sav in the live world overrides the settings file; the operator can move it aside while stopped.
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { queryKeys } from '../../lib/query-keys';
import { describeError, toast } from '../../lib/toast';
import { settingsApi } from './api';
import { useWorldOption } from './queries';
import { ReasonedButton } from '../../components/reasoned-button';
import { useFocusReturn } from '../../components/focus-return';

export function WorldOptionBanner({ id, stopped }: { id: string; stopped: boolean }) {
  const client = useQueryClient();
  const status = useWorldOption(id);
  const [open, setOpen] = useState(false);
  const returnFocus = useFocusReturn(open);
  const repair = useMutation({
    mutationFn: () => settingsApi.worldOptionRepair(id),
    onSuccess: () => {
      setOpen(false);
      toast('success', 'WorldOption.sav repaired');
      void client.invalidateQueries({ queryKey: queryKeys.worldOption(id) });
      void client.invalidateQueries({ queryKey: queryKeys.settingsDetail(id) });
    },
    onError: describeError,
  });
  if (status.isError)
    return (
      <div className="alert alert-error" role="alert">
        <strong>Could not check WorldOption.sav</strong>
        <p>Settings may be overridden. Check again before editing so Hostwarden does not claim changes will apply when it cannot verify that.</p>
        <button className="btn btn-small" onClick={() => void status.refetch()}>
          Retry
        </button>
      </div>
    );
  if (!status.data) return null;
  return (
    <div className="alert alert-warn" role="alert" data-testid="worldoption-banner">
      <span>Your settings edits are being ignored. WorldOption.sav overrides this file</span>
      <ReasonedButton className="btn btn-small" disabled={!stopped} reason="Stop the server to repair" onClick={() => setOpen(true)}>
        Repair
      </ReasonedButton>
      <AlertDialog.Root open={open} onOpenChange={setOpen}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="dialog-overlay" />
          <AlertDialog.Content onCloseAutoFocus={returnFocus} className="dialog">
            <AlertDialog.Title className="dialog-title">Repair WorldOption.sav?</AlertDialog.Title>
            <AlertDialog.Description className="dialog-body">
              Removes the file that is overriding PalWorldSettings.ini so your settings edits take effect again. It is renamed aside, not deleted, so it can be recovered if needed.
            </AlertDialog.Description>
            <div className="dialog-actions">
              <AlertDialog.Cancel className="btn">Cancel</AlertDialog.Cancel>
              <button className="btn btn-primary" disabled={repair.isPending || !stopped} onClick={() => repair.mutate()}>
                Repair
              </button>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </div>
  );
}
