// Kick, ban (with Undo) and unban, each confirmed against the newest roster, ban list and state.
import { useMutation, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { queryKeys } from '../../lib/query-keys';
import { describeError, toast } from '../../lib/toast';
import type { BanRow, PlayerRow } from '../../lib/types.gen';
import { cachedState } from '../../instances/queries';
import { openConfirm } from '../../stores/confirm';
import { playersApi } from './api';
import { moderationId, rowIdentity } from './rules';

export const notRunningText = 'Server is not running';
export const goneText = 'That player is no longer online. Refresh the roster before trying again.';
export const banGoneText = 'That ban is no longer present. Refresh the ban list before trying again.';
export const noIdText = 'This server reported no ID for this player, so they cannot be kicked or banned yet.';

function runningNow(client: QueryClient, id: string): boolean {
  return cachedState(client, id)?.state === 'running';
}

export function useModeration(id: string) {
  const client = useQueryClient();
  const invalidate = (...keys: (readonly unknown[])[]) => Promise.all(keys.map((queryKey) => client.invalidateQueries({ queryKey })));
  const unban = useMutation({
    mutationFn: ({ userid }: { userid: string; name: string }) => playersApi.unban(id, userid),
    onSuccess: (_answer, { name }) => {
      toast('success', `Unbanned ${name}`);
      return invalidate(queryKeys.bans(id), queryKeys.players(id));
    },
    onError: describeError,
  });
  const kick = useMutation({
    mutationFn: (userid: string) => playersApi.kick(id, userid),
    onSuccess: () => invalidate(queryKeys.players(id)),
    onError: describeError,
  });
  const ban = useMutation({
    mutationFn: ({ userid }: { userid: string; name: string }) => playersApi.ban(id, userid),
    onSuccess: (_answer, sent) => {
      toast('destructive', `Banned ${sent.name}`, { action: { label: 'Undo', onClick: () => unban.mutate(sent) } });
      return invalidate(queryKeys.players(id), queryKeys.bans(id));
    },
    onError: describeError,
  });

  /** The row again in the newest roster, or a toast saying why not. */
  const recheck = (row: PlayerRow): PlayerRow | null => {
    if (!runningNow(client, id)) {
      toast('destructive', notRunningText);
      return null;
    }
    const current = client.getQueryData<PlayerRow[]>(queryKeys.players(id))?.find((r) => rowIdentity(r) === rowIdentity(row));
    if (!current) toast('destructive', goneText);
    return current ?? null;
  };

  const requestKick = (row: PlayerRow, running: boolean) => {
    if (!running) return;
    openConfirm({
      title: `Kick "${row.name}"?`,
      pre: 'This disconnects the player; they can rejoin immediately.',
      label: 'Kick',
      onConfirm: () => {
        const current = recheck(row);
        if (current) kick.mutate(moderationId(current));
      },
    });
  };

  const requestBan = (row: PlayerRow, running: boolean) => {
    if (!running) return;
    openConfirm({
      title: `Ban "${row.name}"?`,
      pre: 'This disconnects the player and prevents them from rejoining.',
      label: 'Ban',
      danger: true,
      onConfirm: () => {
        const current = recheck(row);
        if (current) ban.mutate({ userid: moderationId(current), name: current.name });
      },
    });
  };

  const requestUnban = (row: BanRow) =>
    openConfirm({
      title: `Unban "${row.name}"?`,
      pre: 'This lets the player join this server again.',
      label: 'Unban',
      onConfirm: () => {
        const present = client.getQueryData<BanRow[]>(queryKeys.bans(id))?.some((r) => r.userid === row.userid);
        if (!present) toast('destructive', banGoneText);
        else unban.mutate({ userid: row.userid, name: row.name });
      },
    });

  const busy = (userid: string) => (kick.isPending && kick.variables === userid) || (ban.isPending && ban.variables?.userid === userid);
  const unbanBusy = (userid: string) => unban.isPending && unban.variables?.userid === userid;
  return { requestKick, requestBan, requestUnban, busy, unbanBusy };
}
