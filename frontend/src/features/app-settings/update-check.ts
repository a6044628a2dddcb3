// The settings view's own update check: what an answer means, and the line under the buttons.
import type { FailureKind } from '../../lib/bridge';
import type { UpdateCheckDto } from '../../lib/types.gen';

export type CheckOutcome =
  | { kind: 'available'; version: string; notes: string | null }
  | { kind: 'current' }
  | { kind: 'unpublished' }
  | { kind: 'failed'; message: string };

export const unreachableToast = 'The update service could not be reached';
export const unreachableLine = 'The update service could not be reached. Nothing was installed; try again later.';

export function checkOutcome(
  result: { ok: true; answer: UpdateCheckDto } | { ok: false; message: string; kind?: FailureKind },
): CheckOutcome {
  if (result.ok) return result.answer.available ? { kind: 'available', version: result.answer.available, notes: result.answer.notes ?? null } : { kind: 'current' };
  // The back end marks a channel with nothing published; its sentence is only for reading.
  if (result.kind === 'release_not_published') return { kind: 'unpublished' };
  return { kind: 'failed', message: result.message };
}

export function outcomeToast(outcome: CheckOutcome): { kind: 'success' | 'destructive'; text: string } {
  switch (outcome.kind) {
    case 'available':
      return { kind: 'success', text: `Update available: v${outcome.version}` };
    case 'current':
      return { kind: 'success', text: "You're up to date" };
    case 'unpublished':
      return { kind: 'success', text: 'No build is published on your channel yet' };
    case 'failed':
      return { kind: 'destructive', text: unreachableToast };
  }
}

export type CheckLineInput = {
  installing: boolean;
  checking: boolean;
  channelUnsaved: boolean;
  last: CheckOutcome | null;
  available: string | null;
  checkedAt: Date | null;
};

const hhmm = (at: Date) => `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;

/** The first line that applies, and whether it is drawn as an error. */
export function checkLine(input: CheckLineInput): { text: string; error: boolean } | null {
  const error = input.last?.kind === 'failed' && !input.available;
  const suffix = input.checkedAt ? ` (checked ${hhmm(input.checkedAt)})` : '';
  let text: string | null = null;
  if (input.installing) text = 'Installing…';
  else if (input.checking) text = 'Checking…';
  else if (input.channelUnsaved) text = 'Save the channel change first — checking and installing use the saved channel.';
  else if (input.last?.kind === 'failed') text = input.last.message || unreachableLine;
  else if (input.available) text = `Update available: v${input.available}.${suffix}`;
  else if (input.last) text = `You're up to date — no newer build is published on your channel.${suffix}`;
  return text === null ? null : { text, error };
}
