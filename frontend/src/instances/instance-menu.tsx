// The right-click menu of a server (dashboard card, sidebar row), and the actions it hands the element it wraps.
import * as ContextMenu from '@radix-ui/react-context-menu';
import { useRef, useState, type ReactNode } from 'react';
import type { InstanceRow } from '../lib/types.gen';
import { describeError } from '../lib/toast';
import { useViewStore } from '../stores/app-stores';
import { useInstanceDialogsStore } from '../stores/instance-dialogs';
import { guardedNavigate } from '../stores/nav-guard';
import { confirmForceStop, confirmRestart, confirmStop } from './confirmations';
import { DeleteDialog } from './delete-dialog';
import { useForceStop, useRestart, useRevealFolder, useStart, useStop, useUpdate, useVerify } from './operations';
import { useCurrentState, usePlayersOnline } from './queries';
import { forceStoppable, startable, updatable } from './state';

export type InstanceActions = {
  openStopLater: () => void;
  openDelete: () => void;
  requestStop: () => void;
  requestForceStop: () => void;
  stopPending: boolean;
  forceStopPending: boolean;
};

/** A confirmation's guard: set when confirming, before the mutation's pending flag shows, so a double click runs once. */
function useGuarded(mutate: (id: string, options: { onError: (error: unknown) => void; onSettled: () => void }) => void, pending: boolean) {
  const busy = useRef(false);
  const run = (id: string) => {
    if (busy.current) return;
    busy.current = true;
    mutate(id, { onError: describeError, onSettled: () => (busy.current = false) });
  };
  return { run, blocked: () => busy.current || pending };
}

export function useInstanceActions(row: InstanceRow) {
  const id = row.spec.id;
  const name = row.spec.name;
  const players = usePlayersOnline(id);
  const stop = useStop();
  const forceStop = useForceStop();
  const restart = useRestart();
  const [deleteOpen, setDeleteOpen] = useState(false);
  const stopGuard = useGuarded(stop.mutate, stop.isPending);
  const forceGuard = useGuarded(forceStop.mutate, forceStop.isPending);
  const restartGuard = useGuarded(restart.mutate, restart.isPending);
  const openStopLater = () => useInstanceDialogsStore.getState().openStopLater({ ids: [id], names: [name], players });
  const actions: InstanceActions = {
    openStopLater,
    openDelete: () => setDeleteOpen(true),
    requestStop: () => !stopGuard.blocked() && confirmStop({ id, name, players, onStopLater: openStopLater, run: stopGuard.run }),
    requestForceStop: () => !forceGuard.blocked() && confirmForceStop({ id, name, players, run: forceGuard.run }),
    stopPending: stop.isPending,
    forceStopPending: forceStop.isPending,
  };
  const requestRestart = () => !restartGuard.blocked() && confirmRestart({ id, name, players, run: restartGuard.run });
  return { actions, requestRestart, restartPending: restart.isPending, deleteOpen, setDeleteOpen };
}

export function InstanceContextMenu({ row, children }: { row: InstanceRow; children: ReactNode | ((actions: InstanceActions) => ReactNode) }) {
  const id = row.spec.id;
  const state = useCurrentState(row).state;
  const { actions, requestRestart, restartPending, deleteOpen, setDeleteOpen } = useInstanceActions(row);
  const start = useStart();
  const update = useUpdate();
  const verify = useVerify();
  const reveal = useRevealFolder();
  const running = state === 'running';
  return (
    <>
      <ContextMenu.Root>
        <ContextMenu.Trigger asChild>{typeof children === 'function' ? children(actions) : children}</ContextMenu.Trigger>
        <ContextMenu.Portal>
          <ContextMenu.Content className="menu" data-testid="instance-menu">
            <ContextMenu.Item className="menu-item" onSelect={() => guardedNavigate(() => useViewStore.getState().showServer(id))}>
              Open
            </ContextMenu.Item>
            {running ? (
              <ContextMenu.Item className="menu-item" disabled={actions.stopPending} onSelect={actions.requestStop}>
                Stop
              </ContextMenu.Item>
            ) : (
              <ContextMenu.Item
                className="menu-item"
                disabled={!startable.has(state) || start.isPending}
                onSelect={() => start.mutate(id, { onError: describeError })}
              >
                Start
              </ContextMenu.Item>
            )}
            <ContextMenu.Item className="menu-item" disabled={!running} onSelect={actions.openStopLater}>
              Stop in…
            </ContextMenu.Item>
            <ContextMenu.Item className="menu-item" disabled={!running || restartPending} onSelect={requestRestart}>
              Restart
            </ContextMenu.Item>
            <ContextMenu.Item
              className="menu-item"
              disabled={!forceStoppable.has(state) || actions.forceStopPending}
              onSelect={actions.requestForceStop}
            >
              Force stop
            </ContextMenu.Item>
            <ContextMenu.Item
              className="menu-item"
              disabled={!updatable.has(state) || update.isPending}
              onSelect={() => update.mutate(id, { onError: describeError })}
            >
              Update
            </ContextMenu.Item>
            <ContextMenu.Item
              className="menu-item"
              disabled={!updatable.has(state) || verify.isPending}
              onSelect={() => verify.mutate(id, { onError: describeError })}
            >
              Verify files
            </ContextMenu.Item>
            <ContextMenu.Item className="menu-item" onSelect={() => reveal.mutate(row.spec.install_dir, { onError: describeError })}>
              Reveal folder
            </ContextMenu.Item>
            <ContextMenu.Separator className="menu-separator" />
            <ContextMenu.Item className="menu-item menu-danger" onSelect={actions.openDelete}>
              Delete
            </ContextMenu.Item>
          </ContextMenu.Content>
        </ContextMenu.Portal>
      </ContextMenu.Root>
      <DeleteDialog id={id} name={row.spec.name} open={deleteOpen} onOpenChange={setDeleteOpen} />
    </>
  );
}
