// Shows the head of the confirm queue; mounted once at the application root.
import * as Dialog from '@radix-ui/react-dialog';
import { AlertTriangle, Info } from 'lucide-react';
import { useRef } from 'react';
import { playerWarningText, useConfirmStore } from '../stores/confirm';
import { useFocusReturn } from './focus-return';

export function ConfirmHost() {
  const box = useConfirmStore((s) => s.confirmBox);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const returnFocus = useFocusReturn(!!box);
  if (!box) return null;
  const { closeConfirm, dismissConfirm } = useConfirmStore.getState();
  const Icon = box.danger ? AlertTriangle : Info;
  return (
    <Dialog.Root open onOpenChange={(open) => !open && dismissConfirm()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus}
          className="dialog confirm-box"
          data-testid="confirm-box"
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            cancelRef.current?.focus();
          }}
          role="alertdialog"
        >
          <div className="confirm-head">
            <Icon className={box.danger ? 'icon-danger' : 'icon-notice'} size={18} aria-hidden />
            <Dialog.Title className="dialog-title">{box.title}</Dialog.Title>
          </div>
          <Dialog.Description asChild>
            <div className="dialog-body">
              <p>
                {box.pre}
                {box.post && !box.detail ? <> {box.post}</> : null}
              </p>
              {box.detail && <p>{box.detail}</p>}
              {box.mono && <p className="mono">{box.mono}</p>}
              {box.post && box.detail && <p>{box.post}</p>}
              {box.playerWarning && box.playerWarning.count > 0 && (
                <p className="player-warning">{playerWarningText(box.playerWarning.count, box.playerWarning.note)}</p>
              )}
            </div>
          </Dialog.Description>
          <div className="dialog-actions">
            <Dialog.Close asChild>
              <button ref={cancelRef} className="btn">
                Cancel
              </button>
            </Dialog.Close>
            {box.secondary && (
              <button
                className="btn"
                onClick={() => {
                  box.secondary!.onSelect();
                  closeConfirm();
                }}
              >
                {box.secondary.label}
              </button>
            )}
            <button
              className={box.danger ? 'btn btn-danger' : 'btn btn-primary'}
              onClick={() => {
                box.onConfirm();
                closeConfirm();
              }}
            >
              {box.label}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
