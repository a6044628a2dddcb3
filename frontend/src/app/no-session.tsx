// A tab opened on the bare address holds no session: it says so instead of showing a frame that cannot work.
import mark from '../assets/hostwarden-icon.png';
import { noSessionText } from '../lib/bridge';

export function NoSession() {
  return (
    <main className="no-session">
      <img src={mark} alt="" width={48} height={48} />
      <h1>Hostwarden</h1>
      <p role="alert">{noSessionText}</p>
    </main>
  );
}
