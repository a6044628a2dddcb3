import { describe, expect, it } from 'vitest';
import { createDefaults, createRequest, createSchema, defaultInstallRoot, installRootHint, portRangeText, portsAllOrNoneText, type CreateForm } from './create-form';

const filled = (changes: Partial<CreateForm>): CreateForm => ({ ...createDefaults('/srv/hw/servers'), name: 'Alpha', ...changes });

function errorsOf(form: CreateForm): Record<string, string> {
  const result = createSchema.safeParse(form);
  if (result.success) return {};
  return Object.fromEntries(result.error.issues.map((issue) => [issue.path.join('.'), issue.message]));
}

describe('the create form', () => {
  it.each<[string, Partial<CreateForm>, Record<string, string>]>([
    ['defaults with a name', {}, {}],
    ['no name', { name: '   ' }, { name: 'Name is required' }],
    ['32 characters after trimming', { name: `  ${'x'.repeat(32)}  ` }, {}],
    ['33 characters', { name: 'x'.repeat(33) }, { name: 'Name must be 32 characters or fewer' }],
    ['no install root', { install_root: '  ' }, { install_root: 'Install root is required' }],
    ['16.5 players', { max_players: '16.5' }, { max_players: 'Must be a whole number' }],
    ['-1 players', { max_players: '-1' }, { max_players: 'Must be a whole number' }],
    ['0 players', { max_players: '0' }, { max_players: 'Must be between 1 and 32' }],
    ['33 players', { max_players: '33' }, { max_players: 'Must be between 1 and 32' }],
    ['only the game port', { game: '8211' }, { query: portsAllOrNoneText, rest: portsAllOrNoneText }],
    ['a port of spaces beside two ports', { game: '8211', query: '   ', rest: '8212' }, { query: portsAllOrNoneText }],
    ['port 0', { game: '0', query: '27015', rest: '8212' }, { game: portRangeText }],
    ['port 65536 and a word', { game: '65536', query: 'abc', rest: '8212' }, { game: portRangeText, query: portRangeText }],
    ['three ports', { game: ' 8211 ', query: '27015', rest: '8212' }, {}],
  ])('%s', (_what, changes, errors) => expect(errorsOf(filled(changes))).toEqual(errors));

  it('sends trimmed texts and numbers, and no ports when all three are blank', () => {
    expect(createRequest(filled({ name: ' Alpha ', install_root: ' /srv/x ', max_players: ' 16 ', game: '  ', query: ' ', rest: '' }))).toEqual({
      name: 'Alpha',
      install_root: '/srv/x',
      max_players: 16,
      public_lobby: false,
      ports: null,
    });
    expect(createRequest(filled({ game: ' 8211', query: '27015 ', rest: '8212', public_lobby: true })).ports).toEqual({ game: 8211, query: 27015, rest: 8212 });
  });

  it.each([
    ['C:\\Users\\op\\AppData\\Roaming\\com.hostwarden.app', 'C:\\Users\\op\\AppData\\Roaming\\com.hostwarden.app\\servers'],
    ['/home/op/.local/share/com.hostwarden.app/', '/home/op/.local/share/com.hostwarden.app/servers'],
    ['', ''],
    ['///', ''],
  ])('the data folder %s gives the install root %s', (folder, root) => expect(defaultInstallRoot(folder)).toBe(root));

  it('hints the download, the free space and the memory when known', () => {
    expect(installRootHint(null, undefined)).toBe('~12 GB download');
    expect(installRootHint(53.25 * 1024 ** 3, 16_000)).toBe('~12 GB download · 53.3 GB free here · this machine has 16 GB RAM');
  });
});
