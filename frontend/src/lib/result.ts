// The one way every data-access function reads a command's envelope: a failure becomes a thrown Error whose
// message is the back end's text, unchanged.
import type { Result } from './bridge';

/** A command's failure as data-access functions throw it; `remedy` is the command line that mends it, if any. */
export class CommandError extends Error {
  constructor(
    message: string,
    readonly remedy: string | null = null,
  ) {
    super(message);
    this.name = 'CommandError';
  }
}

export async function unwrap<T>(call: Promise<Result<T>>): Promise<T> {
  const answer = await call;
  if (answer.status === 'error') throw new CommandError(answer.error, answer.remedy ?? null);
  return answer.data;
}

/** The command line that mends a thrown failure, when the back end sent one. */
export function remedyOf(error: unknown): string | null {
  return error instanceof CommandError ? error.remedy : null;
}

/** The message of a thrown value: an Error's message, or the value as text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
