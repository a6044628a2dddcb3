// Who is on one server and their moderation: the roster, the bans this application issued, a broadcast dialog.
import { missing } from '../../lib/format';
import * as Dialog from '@radix-ui/react-dialog';
import * as Tabs from '@radix-ui/react-tabs';
import { useQueryClient } from '@tanstack/react-query';
import { Search, Users } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { ErrorAlert, TextInput } from '../../components/controls';
import { CopyField } from '../../components/copy-field';
import { EmptyState, TableSkeleton } from '../../components/layout';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import type { State, UiEvent } from '../../lib/types.gen';
import { useEventStore } from '../../stores/event-store';
import { BroadcastBar } from '../../instances/broadcast-bar';
import { noIdText, useModeration } from './moderation';
import { usePlayers } from '../../instances/players';
import { useBans } from './queries';
import { formatSession, idKind, joinedAt, matchesSearch, moderationId, rosterChanged, rowIdentity } from './rules';
import { ReasonedButton } from '../../components/reasoned-button';
import { useFocusReturn } from '../../components/focus-return';

const noEvents: never[] = [];

function Failed({ error, fallback }: { error: unknown; fallback: string }) {
  return (
    <ErrorAlert title="Can’t reach the agent">{errorText(error) || fallback}</ErrorAlert>
  );
}

/** Re-reads the roster whenever a join or leave arrives after the last one this tab saw. */
function useRosterRefresh(id: string, events: readonly UiEvent[]) {
  const client = useQueryClient();
  const seen = useRef<UiEvent | null>(null);
  useEffect(() => {
    if (rosterChanged(events, seen.current)) void client.invalidateQueries({ queryKey: queryKeys.players(id) });
    seen.current = events.at(-1) ?? null;
  }, [client, events, id]);
}

function Online({ id, running, moderation }: { id: string; running: boolean; moderation: ReturnType<typeof useModeration> }) {
  const [search, setSearch] = useState('');
  const players = usePlayers(id, running);
  const events = useEventStore((s) => s.byInstance[id]) ?? noEvents;
  if (!running) return <EmptyState icon={<Users size={20} />} title="Nobody online" description="Start the server to see connected players." />;
  const rows = (players.data ?? []).filter((row) => matchesSearch(row, search));
  const now = Date.now();
  let body;
  if (players.isError) body = <Failed error={players.error} fallback="Failed to load players." />;
  else if (players.isPending) body = <TableSkeleton rows={4} />;
  else if (players.data.length === 0) body = <EmptyState icon={<Users size={20} />} title="Nobody online" description="No players connected." />;
  else if (rows.length === 0) body = <EmptyState icon={<Users size={20} />} title="No matches" description={`No players match "${search.trim()}".`} />;
  else
    body = (
      <table className="table" data-testid="players-table">
        <thead>
          <tr>
            <th>Player</th>
            <th>ID</th>
            <th>Level</th>
            <th>Ping</th>
            <th>Session</th>
            <th className="right">Actions</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => {
            const modId = moderationId(row);
            const joined = joinedAt(events, row.name);
            const disabled = modId === '' || moderation.busy(modId);
            const tip = modId === '' ? noIdText : undefined;
            return (
              <tr key={rowIdentity(row)}>
                <td>{row.name}</td>
                <td>{modId === '' ? missing : <CopyField chip mono showLabel value={modId} label={idKind(row)} owner={row.name} />}</td>
                <td>{row.level ?? missing}</td>
                <td>{row.ping === null || row.ping === undefined ? missing : `${Math.round(row.ping)} ms`}</td>
                <td>{joined === null ? missing : formatSession(now - joined)}</td>
                <td className="right">
                  {/* A flex row inside the cell: a flex cell would leave the table's row layout. */}
                  <div className="row-actions">
                    <ReasonedButton className="btn btn-small" disabled={disabled} reason={tip} onClick={() => moderation.requestKick(row, running)}>
                      Kick
                    </ReasonedButton>
                    <ReasonedButton className="btn btn-small btn-danger" disabled={disabled} reason={tip} onClick={() => moderation.requestBan(row, running)}>
                      Ban
                    </ReasonedButton>
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    );
  return (
    <div className="players-online">
      <div className="search-field">
        <Search size={14} aria-hidden />
        <TextInput value={search} onChange={(e) => setSearch(e.target.value)} placeholder="Search players…" aria-label="Search players" />
      </div>
      {body}
    </div>
  );
}

function Banned({ bans, moderation }: { bans: ReturnType<typeof useBans>; moderation: ReturnType<typeof useModeration> }) {
  if (bans.isError) return <Failed error={bans.error} fallback="Failed to load bans." />;
  if (bans.isPending) return <TableSkeleton rows={3} />;
  if (bans.data.length === 0) return <EmptyState icon={<Users size={20} />} title="No bans" description="Players banned from this app appear here." />;
  return (
    <table className="table" data-testid="bans-table">
      <thead>
        <tr>
          <th>Name</th>
          <th>Steam ID</th>
          <th>Reason</th>
          <th>Banned</th>
          <th className="right">Actions</th>
        </tr>
      </thead>
      <tbody>
        {bans.data.map((row) => (
          <tr key={row.userid}>
            <td>{row.name}</td>
            <td>
              <CopyField chip mono showLabel value={row.userid} label="SteamID" owner={row.name} />
            </td>
            <td>{row.reason === '' ? missing : row.reason}</td>
            <td>{row.at_ms === null ? missing : new Date(row.at_ms).toLocaleString()}</td>
            <td className="right">
              <button className="btn btn-small" disabled={moderation.unbanBusy(row.userid)} onClick={() => moderation.requestUnban(row)}>
                Unban
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function PlayersTab({ id, state }: { id: string; state: State }) {
  const running = state.state === 'running';
  const [inner, setInner] = useState('online');
  const [broadcastOpen, setBroadcastOpen] = useState(false);
  const returnFocus = useFocusReturn(broadcastOpen);
  const bans = useBans(id);
  const moderation = useModeration(id);
  const events = useEventStore((s) => s.byInstance[id]) ?? noEvents;
  useRosterRefresh(id, events);
  const banCount = bans.data?.length ?? 0;
  return (
    <div className="players-tab" data-testid="players-tab">
      <Tabs.Root value={inner} onValueChange={setInner}>
        <div className="players-head">
          <Tabs.List className="inner-tabs" aria-label="Players">
            <Tabs.Trigger value="online" className="server-tab">
              Online
            </Tabs.Trigger>
            <Tabs.Trigger value="banned" className="server-tab">
              {banCount > 0 ? `Banned · ${banCount}` : 'Banned'}
            </Tabs.Trigger>
          </Tabs.List>
          <button className="btn btn-small" disabled={!running} onClick={() => setBroadcastOpen(true)}>
            Broadcast
          </button>
        </div>
        <Tabs.Content value="online">
          <Online id={id} running={running} moderation={moderation} />
        </Tabs.Content>
        <Tabs.Content value="banned">
          <Banned bans={bans} moderation={moderation} />
        </Tabs.Content>
      </Tabs.Root>
      <Dialog.Root open={broadcastOpen} onOpenChange={setBroadcastOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog" aria-describedby={undefined}>
            <Dialog.Title className="dialog-title">Broadcast to all players</Dialog.Title>
            <BroadcastBar id={id} disabled={!running} hint="Broadcasting is disabled while the server is not running." onSent={() => setBroadcastOpen(false)} />
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
