// The changes about to be sent, the players a restart would warn, and the two ways to apply.
import { counted } from '../../lib/format';
import * as Dialog from '@radix-ui/react-dialog';
import type { SettingChange } from '../../lib/types.gen';
import { playerWarningText } from '../../stores/confirm';
import { useFocusReturn } from '../../components/focus-return';

type Props = {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  changes: SettingChange[];
  loaded: Record<string, string>;
  running: boolean;
  players: { count: number | undefined; failed: boolean; retry: () => void };
  saving: boolean;
  restarting: boolean;
  onApply: (restart: boolean) => void;
};

export function ReviewDialog({ open, onOpenChange, changes, loaded, running, players, saving, restarting, onApply }: Props) {
  const busy = saving || restarting || changes.length === 0;
  const returnFocus = useFocusReturn(open);
  const countUnknown = running && players.failed;
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog dialog-wide" data-testid="review-dialog">
          <Dialog.Title className="dialog-title">Review {counted(changes.length, 'change')}</Dialog.Title>
          <Dialog.Description className="dialog-body">Only these keys are sent to the server. Nothing else is touched.</Dialog.Description>
          <ul className="review-list mono">
            {changes.map((change) => (
              <li key={change.key}>
                {change.key}: <s>{loaded[change.key] ?? ''}</s> → {change.value}
              </li>
            ))}
          </ul>
          {running && !players.failed && players.count !== undefined && players.count > 0 && (
            <p className="dialog-body">{playerWarningText(players.count)}</p>
          )}
          {countUnknown && (
            <div className="alert alert-warn" role="alert">
              <span>Player count unavailable. Retry before restarting so connected players are not surprised.</span>
              <button className="btn btn-small" onClick={players.retry}>
                Retry player check
              </button>
            </div>
          )}
          <div className="dialog-actions">
            <Dialog.Close className="btn">Cancel</Dialog.Close>
            <button className="btn" disabled={busy} onClick={() => onApply(false)}>
              {saving ? 'Saving…' : 'Apply on next restart'}
            </button>
            <button className="btn btn-primary" disabled={busy || countUnknown} onClick={() => onApply(true)}>
              {restarting ? 'Restarting…' : 'Apply & restart now'}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
