// A tab the shell gives no session (opened on the bare address, or on a launch address already used) says so with
// the shell's own sentence and what to do, instead of showing a frame that cannot work.
import mark from '../assets/hostwarden-icon.png';
import type { SessionRefusal } from '../lib/bridge';

/** What to do, whatever the refusal: starting the program again prints a new address where it runs, and stops nothing. */
export const newAddressText = 'Run Hostwarden again on this machine: it prints a new address where you run it. Open that address in this tab. Your servers keep running.';

export function NoSession({ refusal }: { refusal: SessionRefusal }) {
  return (
    <main className="no-session" data-testid="no-session" data-kind={refusal.kind}>
      <img src={mark} alt="" width={48} height={48} />
      <h1>Hostwarden</h1>
      <p role="alert">{refusal.text}</p>
      <p>{newAddressText}</p>
    </main>
  );
}
