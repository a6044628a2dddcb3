// The one way every data-access function reads a command's envelope: a failure becomes a thrown Error whose
// message is the back end's text, unchanged.
import type { Result } from './bridge';

export async function unwrap<T>(call: Promise<Result<T>>): Promise<T> {
  const answer = await call;
  if (answer.status === 'error') throw new Error(answer.error);
  return answer.data;
}

/** The message of a thrown value: an Error's message, or the value as text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
