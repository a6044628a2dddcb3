// The blocking overlay of an application update in progress, restored after a reload from the back end's status.
import { useEffect, useRef, useState } from 'react';
import { onEventConnectionClosed, programReachable } from '../../lib/bridge';
import { errorText } from '../../lib/result';
import { toast } from '../../lib/toast';
import type { UpdateInstallStatusDto } from '../../lib/types.gen';
import { windowEvents } from '../../lib/window-events';
import { useUpdateStore } from '../../stores/update-store';
import { gatesApi } from './api';
import { downloadProgress, goneView, phaseView } from './install-texts';

export const monitorFailedText = 'Hostwarden could not monitor update installation. Restart Hostwarden before installing an update. ';
export const verifyFailedText = 'Hostwarden could not verify whether an update was interrupted. Restart Hostwarden before installing an update. ';

// A build without the self-update commands refuses the status by name: then no install can have been cut
// short, which is what idle says.
const notServed = 'Command app_update_install_status not found';

// Asked once per page load: overlapping mounts share the one answer.
let statusOnce: Promise<UpdateInstallStatusDto> | null = null;
export function installStatusOnce(): Promise<UpdateInstallStatusDto> {
  statusOnce ??= gatesApi.updateInstallStatus().catch((error: unknown) => {
    if (error === notServed) return { kind: 'idle' as const };
    throw error;
  });
  return statusOnce;
}
export function forgetInstallStatus(): void {
  statusOnce = null;
}

function applyStatus(status: UpdateInstallStatusDto) {
  const store = useUpdateStore.getState();
  switch (status.kind) {
    case 'live':
      if (!store.install) store.setInstall(status.state);
      break;
    case 'interrupted':
      if (!store.install) store.setInstall({ phase: 'failed', message: status.message, cancelled: false });
      break;
    case 'updated':
      store.setUpdatedTo(status.version);
      toast('success', `Hostwarden updated to v${status.version}`);
      break;
    case 'idle':
      break;
  }
}

export function InstallOverlayController() {
  useEffect(() => {
    let stopped = false;
    let stop: (() => void) | null = null;
    windowEvents.appUpdateInstallState
      .listen((state) => {
        const store = useUpdateStore.getState();
        store.setInstall(state);
        if (state.phase === 'readyToRestart') store.setAvailable(null);
      })
      .then(
        (unlisten) => {
          if (stopped) unlisten();
          else stop = unlisten;
        },
        (error: unknown) => {
          if (!useUpdateStore.getState().install) useUpdateStore.getState().setInstall({ phase: 'failed', message: monitorFailedText + errorText(error), cancelled: false });
        },
      );
    installStatusOnce().then(
      (status) => !stopped && applyStatus(status),
      (error: unknown) => {
        if (!stopped && !useUpdateStore.getState().install) useUpdateStore.getState().setInstall({ phase: 'failed', message: verifyFailedText + errorText(error), cancelled: false });
      },
    );
    return () => {
      stopped = true;
      stop?.();
    };
  }, []);
  return <InstallOverlay />;
}

function InstallOverlay() {
  const install = useUpdateStore((s) => s.install);
  const panelRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const returnTo = useRef<Element | null>(null);
  const phase = install?.phase;
  // An install ends the program to let the new build start: once its connection has ended and none opens again,
  // the tab says it has gone, as after a plain exit (whichever phase the last event it got named).
  const [gone, setGone] = useState(false);
  useEffect(() => {
    setGone(false);
    if (!phase || phase === 'failed' || phase === 'readyToRestart') return;
    return onEventConnectionClosed(() => {
      void programReachable().then((reachable) => {
        if (!reachable) setGone(true);
      });
    });
  }, [phase]);
  useEffect(() => {
    if (!phase) return;
    returnTo.current ??= document.activeElement;
    (buttonRef.current ?? panelRef.current)?.focus();
  }, [phase]);
  useEffect(() => {
    if (phase) return;
    if (returnTo.current instanceof HTMLElement) returnTo.current.focus();
    returnTo.current = null;
  }, [phase]);
  if (!install) return null;
  const view = gone ? goneView : phaseView(install);
  const progress = install.phase === 'downloading' ? downloadProgress(install.received, install.total) : null;
  const cancel = () =>
    gatesApi.updateCancel().catch((error: unknown) => toast('destructive', 'Could not cancel the update.', { description: errorText(error), fix: true }));
  return (
    <div
      className={view.cancellable ? 'overlay overlay-install below-title' : 'overlay overlay-install overlay-blocking'}
      role="dialog"
      aria-modal={!view.cancellable}
      aria-labelledby="install-title"
      data-testid="install-overlay"
    >
      <div className="overlay-panel" ref={panelRef} tabIndex={-1}>
        <h2 id="install-title">{view.title}</h2>
        <p className="muted" aria-live="polite">
          {view.body}
        </p>
        {progress && progress.line && <p className="mono progress-line">{progress.line}</p>}
        {progress && progress.percent !== null && (
          <div className="progress-bar" role="progressbar" aria-labelledby="install-title" aria-valuenow={Math.round(progress.percent)} aria-valuemin={0} aria-valuemax={100}>
            <div style={{ width: `${progress.percent}%` }} />
          </div>
        )}
        {view.dismissible && (
          <button ref={buttonRef} className="btn" onClick={() => useUpdateStore.getState().setInstall(null)}>
            Dismiss
          </button>
        )}
        {view.cancellable && (
          <button ref={buttonRef} className="btn" onClick={() => void cancel()}>
            Cancel
          </button>
        )}
      </div>
    </div>
  );
}
