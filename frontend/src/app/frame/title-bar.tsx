// The drawn title bar: mark, name, breadcrumb, the update chips and the three window buttons.
import { useEffect, useState, type MouseEvent } from 'react';
import mark from '../../assets/hostwarden-icon.png';
import { errorText } from '../../lib/result';
import { toast } from '../../lib/toast';
import { appWindow } from '../../lib/window';
import { useViewStore } from '../../stores/app-stores';
import { UpdateChips } from '../../features/gates/update-offer';
import { useInstancesList } from '../../instances/queries';

function windowAction(action: 'minimize' | 'resize' | 'close', run: () => Promise<unknown>) {
  run().catch((error: unknown) => toast('destructive', `Could not ${action} the window.`, { description: errorText(error) }));
}

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () =>
      appWindow.isMaximized().then(
        (value) => alive && setMaximized(value),
        () => {},
      );
    read();
    addEventListener('resize', read);
    return () => {
      alive = false;
      removeEventListener('resize', read);
    };
  }, []);
  return maximized;
}

// The whole bar drags the window; a double click toggles maximise. Its buttons are no drag region.
function onBarMouseDown(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0 || (event.target as HTMLElement).closest('button')) return;
  if (event.detail === 2) windowAction('resize', appWindow.internalToggleMaximize);
  else appWindow.startDragging().catch(() => {});
}

function Breadcrumb() {
  const view = useViewStore((s) => s.view);
  const list = useInstancesList();
  if (view.view === 'appsettings') return <span className="breadcrumb">Settings</span>;
  if (view.view === 'server') {
    const name = list.data?.find((row) => row.spec.id === view.id)?.spec.name;
    return name ? <span className="breadcrumb">{name}</span> : null;
  }
  return null;
}

export function TitleBar() {
  const maximized = useMaximized();
  return (
    <header className="title-bar" data-drag-region onMouseDown={onBarMouseDown} data-testid="title-bar">
      <img src={mark} alt="" width={14} height={14} />
      <span className="title-name">Hostwarden</span>
      <Breadcrumb />
      <div className="title-spacer" />
      <UpdateChips />
      <div className="window-buttons">
        <button className="window-button" aria-label="Minimize" title="Minimize" onClick={() => windowAction('minimize', appWindow.minimize)}>
          <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden>
            <path d="M1 5.5h9" stroke="currentColor" />
          </svg>
        </button>
        <button
          className="window-button"
          aria-label={maximized ? 'Restore' : 'Maximize'}
          title={maximized ? 'Restore' : 'Maximize'}
          onClick={() => windowAction('resize', appWindow.toggleMaximize)}
        >
          {maximized ? (
            <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden>
              <path d="M3 1.5h6.5V8M1.5 3h6.5v6.5H1.5z" fill="none" stroke="currentColor" />
            </svg>
          ) : (
            <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden>
              <rect x="1.5" y="1.5" width="8" height="8" fill="none" stroke="currentColor" />
            </svg>
          )}
        </button>
        <button className="window-button window-close" aria-label="Close" title="Close" onClick={() => windowAction('close', appWindow.close)}>
          <svg width="11" height="11" viewBox="0 0 11 11" aria-hidden>
            <path d="M1.5 1.5l8 8M9.5 1.5l-8 8" stroke="currentColor" />
          </svg>
        </button>
      </div>
    </header>
  );
}
