// "Schedule a stop": one or more running servers stop gracefully at a deadline, with an optional message.
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation } from '@tanstack/react-query';
import { useState } from 'react';
import { DialogCloseButton, Label, TextInput, Toggle } from '../../components/controls';
import { describeError, toast } from '../../lib/toast';
import { playerWarningText } from '../../stores/confirm';
import type { StopLaterTarget } from '../../stores/instance-dialogs';
import { instancesApi } from '../../instances/api';
import { useStopCancel } from '../../instances/operations';
import { dispatchStops } from './multi-stop';
import { announceCaption, defaultMinutes, dialogTitle, messagePlaceholder, minutesSchema, presets, previewText, submitText } from './stop-later-form';
import { useFocusReturn } from '../../components/focus-return';

type Selection = (typeof presets)[number] | 'custom';

export function StopLaterDialog({ target, onClose }: { target: StopLaterTarget; onClose: () => void }) {
  const returnFocus = useFocusReturn(true);
  const [selection, setSelection] = useState<Selection>(defaultMinutes);
  const [minutes, setMinutes] = useState(String(defaultMinutes));
  const [message, setMessage] = useState('');
  const [announce, setAnnounce] = useState(true);
  const [submitted, setSubmitted] = useState(false);
  const single = useMutation({ mutationFn: (args: { id: string; secs: number; message: string | null; announce: boolean }) => instancesApi.stopIn(args.id, args.secs, args.message, args.announce) });
  const stopCancel = useStopCancel();
  const parsed = minutesSchema.safeParse(minutes);
  const minutesError = submitted && !parsed.success ? parsed.error.issues[0]?.message : undefined;

  const choose = (preset: Selection) => {
    setSelection(preset);
    if (preset !== 'custom') setMinutes(String(preset));
  };
  const submit = (event: React.FormEvent) => {
    event.preventDefault();
    setSubmitted(true);
    if (!parsed.success) return;
    const secs = Number(parsed.data) * 60;
    const note = message.trim() === '' ? null : message.trim();
    const cancelOne = (id: string) => stopCancel.mutate(id, { onError: describeError });
    if (target.ids.length === 1) {
      const id = target.ids[0];
      single.mutate(
        { id, secs, message: note, announce },
        {
          onSuccess: () => {
            onClose();
            toast('info', `Stop scheduled for ${target.names[0] ?? id}.`, { action: { label: 'Cancel', onClick: () => cancelOne(id) } });
          },
          onError: describeError,
        },
      );
      return;
    }
    onClose();
    const batch = dispatchStops(target.ids, { stopIn: (id) => instancesApi.stopIn(id, secs, note, announce), cancel: cancelOne, onError: describeError });
    toast('info', `Stop scheduled for ${target.ids.length} servers.`, { action: { label: 'Cancel', onClick: batch.cancel } });
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog dialog-form" data-testid="stop-later-dialog">
          <Dialog.Title className="dialog-title">{dialogTitle(target.ids.length)}</Dialog.Title>
          <Dialog.Description className="dialog-body">Announces a countdown, then stops gracefully at the deadline.</Dialog.Description>
          <DialogCloseButton />
          <form className="form" onSubmit={submit} noValidate>
            <div className="field">
              <Label>Stop in</Label>
              <div className="preset-row" role="group" aria-label="Stop in">
                {[...presets, 'custom' as const].map((preset) => (
                  <button
                    type="button"
                    key={preset}
                    className={selection === preset ? 'btn btn-small btn-round btn-primary' : 'btn btn-small btn-round'}
                    aria-pressed={selection === preset}
                    onClick={() => choose(preset)}
                  >
                    {preset === 'custom' ? 'Custom' : `${preset} min`}
                  </button>
                ))}
              </div>
            </div>
            <div className="field">
              <Label htmlFor="stop-minutes">Minutes</Label>
              <TextInput id="stop-minutes" inputMode="numeric" disabled={selection !== 'custom'} value={minutes} onChange={(event) => setMinutes(event.target.value)} />
              {minutesError && <p className="field-error">{minutesError}</p>}
            </div>
            <div className="field">
              <Label htmlFor="stop-message">Message</Label>
              <TextInput id="stop-message" placeholder={messagePlaceholder(minutes)} value={message} onChange={(event) => setMessage(event.target.value)} />
            </div>
            <div className="preview-box mono" data-testid="stop-preview">
              {previewText(minutes, message)}
            </div>
            <div className="field field-row">
              <Label>Announce to players</Label>
              <Toggle label="Announce to players" checked={announce} onChange={setAnnounce} />
            </div>
            <p className="muted small">{announceCaption(announce)}</p>
            {target.players > 0 && <p className="player-warning">{playerWarningText(target.players, 'they get an announced countdown before it stops.')}</p>}
            <div className="dialog-actions">
              <button type="submit" className="btn btn-primary" disabled={single.isPending}>
                {single.isPending ? 'Scheduling…' : submitText(minutes)}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
