// The three confirmations that guard stopping, force-stopping and restarting one server.
import { openConfirm } from '../stores/confirm';

export type ConfirmRequest = { id: string; name: string; players: number; onStopLater?: () => void; run: (id: string) => void };

const named = (name: string) => <span className="mono">{name}</span>;

export function confirmStop({ id, name, players, onStopLater, run }: ConfirmRequest): void {
  openConfirm({
    title: 'Stop this server?',
    pre: <>The world is saved before {named(name)} shuts down. Anyone still connected is disconnected. Stopped is not an error. Start it again anytime.</>,
    danger: true,
    label: 'Stop server',
    playerWarning: players > 0 ? { count: players } : undefined,
    secondary: onStopLater ? { label: 'Stop in…', onSelect: onStopLater } : undefined,
    onConfirm: () => run(id),
  });
}

export function confirmForceStop({ id, name, players, run }: ConfirmRequest): void {
  openConfirm({
    title: 'Force stop this server?',
    pre: <>This kills {named(name)} immediately. The world is NOT saved. Connected players get no warning.</>,
    danger: true,
    label: 'Force stop',
    playerWarning: players > 0 ? { count: players, note: 'they are disconnected with no warning.' } : undefined,
    onConfirm: () => run(id),
  });
}

export function confirmRestart({ id, name, players, run }: ConfirmRequest): void {
  openConfirm({
    title: 'Restart this server?',
    pre: <>Hostwarden saves the world, stops {named(name)}, then starts it again.</>,
    label: 'Restart server',
    playerWarning: players > 0 ? { count: players } : undefined,
    onConfirm: () => run(id),
  });
}
