import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { PlayerRow, UiEvent } from '../../lib/types.gen';
import { answer, callsOf, resetBridge } from '../../test/mock-bridge';
import { setListedState } from '../../test/listed-state';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: { kind: string; message: string; action?: { label: string; onClick: () => void } }[] = [];
vi.mock('../../lib/toast', () => ({
  toast: (kind: string, message: string, options: { action?: { label: string; onClick: () => void } } = {}) => void toasts.push({ kind, message, action: options.action }),
  describeError: (error: unknown) => void toasts.push({ kind: 'destructive', message: error instanceof Error ? error.message : String(error) }),
  dismissToast: () => {},
}));

const { useEventStore } = await import('../../stores/event-store');
const { useConfirmStore } = await import('../../stores/confirm');
const rules = await import('./rules');
const { goneText, noIdText, notRunningText } = await import('./moderation');
const { PlayersTab } = await import('./players-tab');

const player = (name: string, userid: string, playerid: string): PlayerRow => ({ name, userid, playerid, level: 3, ping: 41.6 });
const alice = player('Alice', 'steam_1', 'p1');
const cross = player('Bo', '', 'p2');
const ghost = player('Ghost', '', '');
const joined = (name: string, ts: number | null): UiEvent => ({ ts_ms: ts, instance: 'a', kind: { type: 'player_joined', name } });

let roster: PlayerRow[];
function renderTab() {
  const client = testQueryClient();
  setListedState(client, 'a', { state: 'running', health: 'healthy', detail: null });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  render(<PlayersTab id="a" state={{ state: 'running' } as never} />, { wrapper });
  return client;
}
const confirm = () => act(() => useConfirmStore.getState().confirmBox!.onConfirm());

beforeEach(() => {
  resetBridge();
  resetStores();
  toasts.length = 0;
  roster = [alice, cross, ghost];
  answer('players_list', () => roster);
  answer('bans_list', []);
  answer('player_kick', null);
  answer('player_ban', null);
  answer('player_unban', null);
});

describe('player rules', () => {
  it.each<[PlayerRow, string, string]>([
    [alice, 'steam_1', 'SteamID'],
    [cross, 'p2', 'UID'],
    [ghost, '', 'SteamID'],
  ])('%j is moderated as %j (%s)', (row, id, kind) => {
    expect(rules.moderationId(row)).toBe(id);
    expect(rules.idKind(row)).toBe(kind);
  });

  it.each([
    ['AL', true],
    ['  ', true],
    ['lic', true],
    ['bob', false],
  ])('searching %j finds Alice: %s', (search, found) => expect(rules.matchesSearch(alice, search)).toBe(found));

  it.each([
    [3_700_000, '1h 1m'],
    [125_000, '2m'],
    [9_000, '9s'],
    [-1, '0s'],
  ])('a session of %s ms reads %s', (ms, text) => expect(rules.formatSession(ms)).toBe(text));

  it('times a player from the newest join of that exact name', () => {
    expect(rules.joinedAt([joined('Alice', 1), joined('alice', 5), joined('Alice', 3)], 'Alice')).toBe(3);
    expect(rules.joinedAt([joined('Bob', 1)], 'Alice')).toBeNull();
  });

  it('sees a roster change only in events newer than the last one seen', () => {
    const log: UiEvent = { ts_ms: 2, instance: 'a', kind: { type: 'log', message: 'x', notice: 'plain', profile_path: null } };
    const join = joined('A', 1);
    expect(rules.rosterChanged([join, log], null)).toBe(true);
    expect(rules.rosterChanged([join, log], log)).toBe(false);
    const leave: UiEvent = { ts_ms: 3, instance: 'a', kind: { type: 'player_left', name: 'A' } };
    expect(rules.rosterChanged([join, log, leave], log)).toBe(true);
    expect(rules.rosterChanged([join, log, { ...log }], log)).toBe(false);
  });
});

describe('players tab', () => {
  it('kicks a crossplay player by the game id and leaves no-id rows unmoderated', async () => {
    renderTab();
    await screen.findByText('Bo');
    // The id's kind shows beside it: a SteamID, or the game's UID of a crossplay player.
    const idKinds = [...document.querySelectorAll('[data-testid="players-table"] tbody tr')].map((tr) => tr.querySelector('.copy-label')?.textContent ?? null);
    expect(idKinds).toEqual(['SteamID', 'UID', null]);
    const kicks = screen.getAllByRole('button', { name: 'Kick' }) as HTMLButtonElement[];
    expect(kicks[2].disabled).toBe(true);
    expect(kicks[2].title).toBe(noIdText);
    // Keyboards and screen readers get the reason too, as the button's description.
    expect(screen.getAllByRole('button', { name: 'Kick', description: noIdText })).toEqual([kicks[2]]);
    expect(screen.getAllByRole('button', { name: 'Ban', description: noIdText })).toHaveLength(1);
    fireEvent.click(kicks[1]);
    expect(useConfirmStore.getState().confirmBox?.title).toBe('Kick "Bo"?');
    confirm();
    await waitFor(() => expect(callsOf('player_kick')).toHaveLength(1));
    expect(callsOf('player_kick')[0].args).toEqual({ id: 'a', userid: 'p2', message: '' });
  });

  it('sends nothing when the player left or the server stopped before the confirmation', async () => {
    const client = renderTab();
    await screen.findByText('Alice');
    fireEvent.click(screen.getAllByRole('button', { name: 'Kick' })[0]);
    client.setQueryData(['players', 'a'], [cross]);
    confirm();
    expect(toasts.map((t) => t.message)).toEqual([goneText]);
    fireEvent.click(screen.getAllByRole('button', { name: 'Ban' })[0]);
    setListedState(client, 'a', { state: 'stopping', phase: 'saving' } as never);
    confirm();
    expect(toasts.map((t) => t.message)).toEqual([goneText, notRunningText]);
    expect(callsOf('player_kick')).toHaveLength(0);
    expect(callsOf('player_ban')).toHaveLength(0);
  });

  it('bans with an Undo that lifts the same id', async () => {
    renderTab();
    await screen.findByText('Alice');
    fireEvent.click(screen.getAllByRole('button', { name: 'Ban' })[0]);
    expect(useConfirmStore.getState().confirmBox).toMatchObject({ title: 'Ban "Alice"?', danger: true });
    confirm();
    await waitFor(() => expect(toasts[0]?.message).toBe('Banned Alice'));
    expect(callsOf('player_ban')[0].args).toEqual({ id: 'a', userid: 'steam_1', message: '' });
    act(() => toasts[0].action!.onClick());
    await waitFor(() => expect(toasts.map((t) => t.message)).toContain('Unbanned Alice'));
    expect(callsOf('player_unban')[0].args).toEqual({ id: 'a', userid: 'steam_1' });
  });

  it('re-reads the roster on a newer join, not on other events', async () => {
    renderTab();
    await screen.findByText('Alice');
    const before = callsOf('players_list').length;
    act(() => useEventStore.getState().append('a', { ts_ms: 5, instance: 'a', kind: { type: 'log', message: 'x', notice: 'plain', profile_path: null } }));
    await act(async () => {});
    expect(callsOf('players_list')).toHaveLength(before);
    roster = [alice, cross, ghost, player('Cy', 'steam_9', 'p9')];
    act(() => useEventStore.getState().append('a', joined('Cy', Date.now() - 3_700_000)));
    expect(await screen.findByText('Cy')).toBeTruthy();
    expect(screen.getByText('1h 1m')).toBeTruthy();
  });

  it('lists the bans, counts them in the inner tab and unbans after a confirmation', async () => {
    answer('bans_list', [
      { userid: 's1', name: 'One', reason: '', at_ms: 1 },
      { userid: 's2', name: 'Two', reason: 'grief', at_ms: null },
      { userid: 's3', name: 'Three', reason: '', at_ms: 2 },
    ]);
    renderTab();
    const tab = await screen.findByRole('tab', { name: 'Banned · 3' });
    fireEvent.mouseDown(tab);
    fireEvent.click(tab);
    await screen.findByText('grief');
    fireEvent.click(screen.getAllByRole('button', { name: 'Unban' })[1]);
    expect(useConfirmStore.getState().confirmBox?.title).toBe('Unban "Two"?');
    confirm();
    await waitFor(() => expect(callsOf('player_unban')[0]?.args).toEqual({ id: 'a', userid: 's2' }));
  });
});
