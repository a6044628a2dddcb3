import { useEffect, useState } from 'react';
import mark from '../assets/hostwarden-icon.png';
import { commands } from '../lib/commands.gen';

// The application shell until the views arrive: the mark and the running version, read through the bindings.
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    commands.appVersion().then(setVersion, (error: unknown) => setFailure(error instanceof Error ? error.message : String(error)));
  }, []);

  return (
    <main className="app-shell">
      <img className="app-mark" src={mark} alt="" width={48} height={48} />
      <h1>Hostwarden</h1>
      {version && <p data-testid="app-version">Version {version}</p>}
      {failure && <p role="alert">{failure}</p>}
    </main>
  );
}
