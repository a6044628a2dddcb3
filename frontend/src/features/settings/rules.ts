// The settings editor's rules: every value is INI text; modified keys by text compare; groups; per-key advice;
// which field a refusal belongs to.
import type { CatalogEntryRow, SaveResult, SettingChange, SettingsView } from '../../lib/types.gen';

export const groupOrder = ['GENERAL', 'RATES', 'WORLD & TIME', 'COMBAT & PVP', 'DEATH & DIFFICULTY', 'GUILDS & BASES'] as const;
export type Group = (typeof groupOrder)[number];

const keyGroups: Record<string, Group> = {};
const listed: [Group, string[]][] = [
  ['GENERAL', ['ServerName', 'ServerDescription', 'ServerPlayerMaxNum', 'PublicPort', 'ServerPassword']],
  ['RATES', ['ExpRate', 'PalCaptureRate', 'PalSpawnNumRate', 'WorkSpeedRate', 'CollectionDropRate', 'EnemyDropItemRate']],
  ['WORLD & TIME', ['DayTimeSpeedRate', 'NightTimeSpeedRate', 'PalEggDefaultHatchingTime', 'DropItemMaxNum']],
  ['COMBAT & PVP', ['bIsPvP', 'bEnableFriendlyFire', 'bEnableInvaderEnemy', 'PlayerDamageRateAttack', 'PalDamageRateDefense']],
  ['DEATH & DIFFICULTY', ['Difficulty', 'DeathPenalty', 'PlayerStomachDecreaceRate', 'PlayerStaminaDecreaceRate']],
  ['GUILDS & BASES', ['GuildPlayerMaxNum', 'BaseCampMaxNum', 'BaseCampWorkerMaxNum']],
];
for (const [group, keys] of listed) for (const key of keys) keyGroups[key] = group;

const categoryGroups: Record<string, Group> = {
  Rates: 'RATES',
  PvP: 'COMBAT & PVP',
  Difficulty: 'DEATH & DIFFICULTY',
  DeathPenalty: 'DEATH & DIFFICULTY',
  GuildBase: 'GUILDS & BASES',
  Other: 'GENERAL',
  ServerApi: 'GENERAL',
  Crossplay: 'GENERAL',
};

export function groupOf(entry: CatalogEntryRow): Group {
  return keyGroups[entry.key] ?? categoryGroups[entry.category] ?? 'GENERAL';
}

/** Catalog defaults, overwritten by what the file holds (keys the catalog does not know are added). */
export function loadedValues(catalog: readonly CatalogEntryRow[], view: SettingsView): Record<string, string> {
  const values: Record<string, string> = {};
  for (const entry of catalog) values[entry.key] = entry.default;
  for (const entry of view.entries) values[entry.key] = entry.value;
  return values;
}

export function changeList(loaded: Record<string, string>, current: Record<string, string>): SettingChange[] {
  return Object.keys(current)
    .filter((key) => current[key] !== loaded[key])
    .map((key) => ({ key, value: current[key] }));
}

const bound = (value: number | null | undefined, missing: string) => (value === null || value === undefined ? missing : String(value));

/** The first rule the text breaks, or null. Advice only: it blocks neither typing nor saving. */
export function validate(entry: CatalogEntryRow | undefined, text: string): string | null {
  if (!entry) return null;
  const { key } = entry;
  if (entry.choices && entry.choices.length > 0) return entry.choices.includes(text) ? null : `${key} must be one of: ${entry.choices.join(', ')}`;
  let number: number;
  switch (entry.value_type) {
    case 'bool':
      return text === 'True' || text === 'False' ? null : `${key} must be True or False`;
    case 'int':
      if (!/^-?\d+$/.test(text.trim())) return `${key} must be a whole number`;
      number = Number(text);
      break;
    case 'float':
      number = Number(text);
      if (text.trim() === '' || Number.isNaN(number)) return `${key} must be a number`;
      break;
    default:
      return null;
  }
  const range = entry.range;
  if (!range) return null;
  const low = range.min ?? null;
  const high = range.max ?? null;
  if ((low !== null && number < low) || (high !== null && number > high)) return `${key} must be between ${bound(low, '-∞')} and ${bound(high, '∞')}`;
  return null;
}

/**
 * A refused save's sentences: each one about a changed key (the key the answer names beside it) goes to that
 * field, the rest stay general, in the order of their text.
 */
export function mapViolations(result: Pick<SaveResult, 'violations' | 'violation_keys'>, changed: readonly string[]): { fields: Record<string, string>; general: string[] } {
  const fields: Record<string, string> = {};
  const general: string[] = [];
  const about = result.violations.map((violation, index) => ({ violation, key: result.violation_keys[index] ?? '' }));
  about.sort((a, b) => (a.violation < b.violation ? -1 : a.violation > b.violation ? 1 : 0));
  for (const { violation, key } of about) {
    if (key !== '' && changed.includes(key) && !(key in fields)) fields[key] = violation;
    else general.push(violation);
  }
  return { fields, general };
}

export function matchesSearch(entry: CatalogEntryRow, search: string): boolean {
  return search === '' || entry.key.toLowerCase().includes(search) || entry.help.toLowerCase().includes(search);
}

export function grouped(catalog: readonly CatalogEntryRow[], search: string): [Group, CatalogEntryRow[]][] {
  return groupOrder
    .map((group) => [group, catalog.filter((entry) => groupOf(entry) === group && matchesSearch(entry, search))] as [Group, CatalogEntryRow[]])
    .filter(([, entries]) => entries.length > 0);
}

