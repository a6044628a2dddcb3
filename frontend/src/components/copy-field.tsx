// A value with a copy button, as a labelled row or a chip.
import { Copy } from 'lucide-react';
import { toast } from '../lib/toast';

export function copiedText(owner?: string, label?: string): string {
  if (owner && label) return `${owner}’s ${label} copied`;
  if (label) return `Copied ${label.toLowerCase()}`;
  return 'Copied';
}

/** Puts the text on the clipboard and confirms it, or says that the clipboard could not be used. */
export async function copyToClipboard(value: string, copied: string, failed: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(value);
    toast('success', copied);
  } catch {
    toast('destructive', failed);
  }
}

export function copyValue(value: string, owner?: string, label?: string): Promise<void> {
  return copyToClipboard(value, copiedText(owner, label), 'Could not copy automatically');
}

type Props = { value: string; label?: string; owner?: string; masked?: boolean; chip?: boolean; mono?: boolean; showLabel?: boolean };

export function CopyField({ value, label, owner, masked, chip, mono, showLabel }: Props) {
  const shown = masked ? '••••••••' : value;
  return (
    <div className={chip ? 'copy-field copy-chip' : 'copy-field'}>
      {showLabel && label && <span className="copy-label">{label}</span>}
      <span className={mono ? 'copy-value mono' : 'copy-value'} title={masked ? undefined : value}>
        {shown}
      </span>
      <button className="icon-button" aria-label={label ? `Copy ${label.toLowerCase()}` : 'Copy'} onClick={() => void copyValue(value, owner, label)}>
        <Copy size={13} aria-hidden />
      </button>
    </div>
  );
}
