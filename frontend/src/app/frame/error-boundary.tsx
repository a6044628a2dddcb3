// Catches a rendering failure and offers a way on: render again with an empty cache, or close Hostwarden safely.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { AlertTriangle } from 'lucide-react';
import { Component, useEffect, useState, type ErrorInfo, type ReactNode } from 'react';
import { commands } from '../../lib/commands.gen';
import { errorText } from '../../lib/result';
import { CopyField } from '../../components/copy-field';

type Props = { children: ReactNode; fill: 'window' | 'area'; client: QueryClient | null };
type BoundaryState = { error: Error | null };

export const closeAlreadyRunningText = 'Another shutdown is already running, so this window did not start one.';

class Boundary extends Component<Props, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Hostwarden crashed rendering the UI', error, info.componentStack);
  }

  retry = () => {
    this.props.client?.clear();
    this.setState({ error: null });
  };

  render() {
    if (!this.state.error) return this.props.children;
    return <Fallback error={this.state.error} fill={this.props.fill} onRetry={this.retry} />;
  }
}

function Fallback({ error, fill, onRetry }: { error: Error; fill: 'window' | 'area'; onRetry: () => void }) {
  const [folder, setFolder] = useState<string | null>(null);
  const [closing, setClosing] = useState(false);
  const [closeNote, setCloseNote] = useState<string | null>(null);
  useEffect(() => {
    commands.dataFolderPath().then(setFolder, () => {});
  }, []);
  const close = async () => {
    setClosing(true);
    setCloseNote(null);
    const answer = await commands.appShutdown().catch((failure: unknown) => ({ status: 'error' as const, error: errorText(failure) }));
    if (answer.status === 'error') {
      setCloseNote(`Could not close Hostwarden safely: ${answer.error}`);
      setClosing(false);
    } else if (!answer.data) {
      setCloseNote(closeAlreadyRunningText);
      setClosing(false);
    }
  };
  return (
    <div className={fill === 'window' ? 'boundary boundary-window' : 'boundary boundary-area'} role="alert" data-testid="error-boundary">
      <AlertTriangle className="icon-danger" size={28} aria-hidden />
      <h2>Hostwarden ran into a problem</h2>
      <p className="boundary-message">{error.message}</p>
      <p className="muted">
        Your servers keep running in the background. Try again to reload this screen, or close Hostwarden and let it save and stop them
        first.
      </p>
      <div className="boundary-actions">
        <button className="btn btn-primary" onClick={onRetry}>
          Try again
        </button>
        <button className="btn" disabled={closing} onClick={close}>
          {closing ? 'Closing…' : 'Close Hostwarden'}
        </button>
      </div>
      {closeNote && <p className="boundary-note">{closeNote}</p>}
      {folder && (
        <div className="boundary-folder">
          <span className="caption">Data folder (logs are in its "logs" subfolder)</span>
          <CopyField value={folder} label="Data folder" mono />
        </div>
      )}
    </div>
  );
}

/** The boundary around the whole window; it has no query cache of its own to empty beyond the given one. */
export function WindowErrorBoundary({ children, client }: { children: ReactNode; client: QueryClient }) {
  return (
    <Boundary fill="window" client={client}>
      {children}
    </Boundary>
  );
}

/** The boundary around the sidebar and the main column, leaving the title bar working. */
export function AreaErrorBoundary({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  return (
    <Boundary fill="area" client={client}>
      {children}
    </Boundary>
  );
}
