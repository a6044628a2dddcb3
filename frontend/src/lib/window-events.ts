// The three typed window events of the shell. The front end only listens; outside the shell listening does
// nothing and answers a no-op stop.
import { hasShell, listen as bridgeListen } from './bridge';
import type { AppExitRequested, AppUpdateAvailable, AppUpdateInstallState } from './types.gen';

export type WindowEvent<T> = {
  listen: (handler: (payload: T) => void) => Promise<() => void>;
  once: (handler: (payload: T) => void) => Promise<() => void>;
  emit: (payload: T) => Promise<void>;
};

function windowEvent<T>(name: string): WindowEvent<T> {
  const listen = async (handler: (payload: T) => void) => {
    if (!hasShell()) return () => {};
    const stop = await bridgeListen<T>(name, handler);
    return () => void stop().catch(() => {});
  };
  return {
    listen,
    once: async (handler) => {
      let stop: (() => void) | null = null;
      let fired = false;
      stop = await listen((payload) => {
        if (fired) return;
        fired = true;
        stop?.();
        handler(payload);
      });
      return stop;
    },
    emit: async () => {
      // The page never emits these; the back end does.
    },
  };
}

export const windowEvents = {
  appExitRequested: windowEvent<AppExitRequested>('app-exit-requested'),
  appUpdateAvailable: windowEvent<AppUpdateAvailable>('app-update-available'),
  appUpdateInstallState: windowEvent<AppUpdateInstallState>('app-update-install-state'),
};
