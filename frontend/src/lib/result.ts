// The one way every data-access function reads a command's envelope: a failure becomes a thrown Error whose
// message is the back end's text, unchanged.
import type { FailureKind, Result } from './bridge';

/**
 * A command's failure as data-access functions throw it; `remedy` is the command line that mends it, if any, and
 * `kind` (with the `key` it concerns) what the page branches on.
 */
export class CommandError extends Error {
  constructor(
    message: string,
    readonly remedy: string | null = null,
    readonly kind: FailureKind | null = null,
    readonly key: string | null = null,
  ) {
    super(message);
    this.name = 'CommandError';
  }
}

export async function unwrap<T>(call: Promise<Result<T>>): Promise<T> {
  const answer = await call;
  if (answer.status === 'error') throw new CommandError(answer.error, answer.remedy ?? null, answer.kind ?? null, answer.key ?? null);
  return answer.data;
}

/** The setting a thrown failure refuses (a `setting_refused` failure's key), or null. */
export function refusedSettingOf(error: unknown): string | null {
  return error instanceof CommandError && error.kind === 'setting_refused' ? error.key : null;
}

/** The command line that mends a thrown failure, when the back end sent one. */
export function remedyOf(error: unknown): string | null {
  return error instanceof CommandError ? error.remedy : null;
}

/** The message of a thrown value: an Error's message, or the value as text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
