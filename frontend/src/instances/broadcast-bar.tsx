// A message to every connected player; the console and the players tab both offer it.
import { useMutation } from '@tanstack/react-query';
import { Send } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { TextInput } from '../components/controls';
import { describeError, toast } from '../lib/toast';
import { commands } from '../lib/commands.gen';
import { unwrap } from '../lib/result';

export function BroadcastBar({ id, disabled, hint, onSent }: { id: string; disabled: boolean; hint?: string; onSent?: (text: string) => void }) {
  const [text, setText] = useState('');
  const send = useMutation({ mutationFn: (message: string) => unwrap(commands.serverBroadcast(id, message)) });
  const busy = disabled || send.isPending;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (disabled) return;
    const message = text.trim();
    if (message === '') return;
    send.mutate(message, {
      onSuccess: () => {
        toast('success', 'Broadcast sent');
        setText('');
        onSent?.(message);
      },
      onError: describeError,
    });
  };
  return (
    <form className="broadcast-bar" onSubmit={submit}>
      <div className="broadcast-row">
        <TextInput value={text} onChange={(e) => setText(e.target.value)} placeholder="Broadcast a message to all players…" aria-label="Broadcast message" disabled={busy} />
        <button type="submit" className="btn btn-primary" disabled={busy || text.trim() === ''}>
          <Send size={14} aria-hidden /> Send
        </button>
      </div>
      {disabled && hint && <p className="muted small">{hint}</p>}
    </form>
  );
}
