import { readdirSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { typeShapes, type MemberShape, type TypeShape } from './types.gen';

// The back end's golden fixtures: the exact bytes its writers produce, which the C++ tests check the same way.
const fixturesDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../../app/tests/wire/fixtures');

// What each fixture file holds: a group (members named "TypeName" or "TypeName_sample"), one record, a list of
// records, or a record that is not the front end's.
type Holds = { group: true } | { one: string } | { list: string } | { notFrontEnd: true };
const fixtureFiles: Record<string, Holds> = {
  'app_records.json': { group: true },
  'backup_plugin_records.json': { group: true },
  'create_instance_req.json': { one: 'CreateInstanceReq' },
  'gh_release_list.json': { notFrontEnd: true },
  'import_instance_req.json': { one: 'ImportInstanceReq' },
  'import_report.json': { one: 'ImportReportDto' },
  'instance_row.json': { one: 'InstanceRow' },
  'instance_states.json': { group: true },
  'instance_row_bare.json': { one: 'InstanceRow' },
  'migration_records.json': { group: true },
  'schedule.json': { list: 'ScheduledTaskDto' },
  'schedule_save_result.json': { one: 'ScheduleSaveResult' },
  'server_settings_records.json': { group: true },
  'ui_events.json': { list: 'UiEvent' },
  'update_records.json': { group: true },
  'window_events.json': { group: true },
};

const shapes: Readonly<Record<string, TypeShape>> = typeShapes;

type Entries = [string, unknown][];

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The first way a value breaks its type, as "<path>: <what>", or null when it conforms: members in exactly the
// listed order, null only where the type says so, JSON kinds as described, tags first and names known.
function problem(typeName: string, value: unknown, path: string): string | null {
  const shape = shapes[typeName];
  if (!shape) return `${path}: ${typeName} is not a registered type`;
  if (shape.kind === 'names') {
    if (typeof value !== 'string') return `${path}: ${typeName} must be a string`;
    return shape.names.includes(value) ? null : `${path}: \`${value}\` is not a name of ${typeName}`;
  }
  if (!isObject(value)) return `${path}: ${typeName} must be an object`;
  const entries: Entries = Object.entries(value);
  const at = { index: 0 };
  const found = shape.kind === 'record' ? members(shape.members, entries, at, path) : tagged(shape, typeName, entries, at, path);
  if (found) return found;
  return at.index < entries.length ? `${path}: unexpected member \`${entries[at.index][0]}\`` : null;
}

function tagged(shape: Extract<TypeShape, { kind: 'tagged' }>, typeName: string, entries: Entries, at: { index: number }, path: string) {
  const entry = entries[at.index];
  if (!entry || entry[0] !== shape.tag) return `${path}: the tag \`${shape.tag}\` of ${typeName} must come first here`;
  const variant = shape.variants.find(([name]) => name === entry[1]);
  if (!variant) return `${path}: \`${String(entry[1])}\` is not a variant of ${typeName}`;
  at.index++;
  return members(variant[1], entries, at, path);
}

function members(list: readonly MemberShape[], entries: Entries, at: { index: number }, path: string): string | null {
  for (const [key, type, placement] of list) {
    if (placement === 'merged') {
      const shape = shapes[type];
      if (shape?.kind !== 'tagged') return `${path}: ${type} is not a registered tagged union`;
      const found = tagged(shape, type, entries, at, path);
      if (found) return found;
      continue;
    }
    const entry = entries[at.index];
    if (!entry) return `${path}: member \`${key}\` is missing`;
    if (entry[0] !== key) return `${path}: expected member \`${key}\`, found \`${entry[0]}\``;
    const found = valueProblem(type, entry[1], `${path}.${key}`);
    if (found) return found;
    at.index++;
  }
  return null;
}

// A member's type text: "string", "number", "boolean" or a type's name, then "[]" for a list, then " | null".
function valueProblem(typeText: string, value: unknown, path: string): string | null {
  const nullable = typeText.endsWith(' | null');
  const listed = nullable ? typeText.slice(0, -' | null'.length) : typeText;
  if (value === null) return nullable ? null : `${path}: null, but it is not nullable`;
  if (listed.endsWith('[]')) {
    if (!Array.isArray(value)) return `${path}: must be an array`;
    const element = listed.slice(0, -2);
    for (const [i, item] of value.entries()) {
      const found = valueProblem(element, item, `${path}[${i}]`);
      if (found) return found;
    }
    return null;
  }
  if (listed === 'string' || listed === 'number' || listed === 'boolean')
    return typeof value === listed ? null : `${path}: \`${JSON.stringify(value)}\` is not a ${listed}`;
  return problem(listed, value, path);
}

function samplesOf(file: string, holds: Holds, content: unknown): { label: string; type: string; value: unknown }[] {
  if ('one' in holds) return [{ label: file, type: holds.one, value: content }];
  if ('list' in holds) {
    if (!Array.isArray(content)) throw new Error(`${file} must hold an array`);
    return content.map((value, i) => ({ label: `${file}[${i}]`, type: holds.list, value }));
  }
  if ('notFrontEnd' in holds) return [];
  if (!isObject(content)) throw new Error(`${file} must hold an object`);
  return Object.entries(content).map(([name, value]) => {
    const type = name.split('_')[0];
    if (!(type in shapes)) throw new Error(`${file}: the sample \`${name}\` names no registered type`);
    return { label: `${file}:${name}`, type, value };
  });
}

describe('front-end types', () => {
  it('list every fixture file', () => {
    expect(readdirSync(fixturesDir).sort()).toEqual(Object.keys(fixtureFiles).sort());
  });

  it.each(Object.entries(fixtureFiles))('every sample of %s conforms to its type', (file, holds) => {
    const content: unknown = JSON.parse(readFileSync(resolve(fixturesDir, file), 'utf8'));
    for (const sample of samplesOf(file, holds, content)) expect(problem(sample.type, sample.value, sample.type), sample.label).toBeNull();
  });

  it.each([
    { type: 'Ports', json: '{"query":27015,"game":8211,"rest":8212}', found: 'Ports: expected member `game`, found `query`' },
    { type: 'Ports', json: '{"game":8211,"query":27015}', found: 'Ports: member `rest` is missing' },
    { type: 'Ports', json: '{"game":null,"query":1,"rest":2}', found: 'Ports.game: null, but it is not nullable' },
    { type: 'State', json: '{"health":"healthy","state":"running"}', found: 'State: the tag `state` of State must come first here' },
    { type: 'State', json: '{"state":"starting","health":"healthy"}', found: 'State: unexpected member `health`' },
    {
      type: 'ScheduledTaskDto',
      json: '{"id":"","cron":"* * * * *","action":"Announce","enabled":true,"message":"m"}',
      found: 'ScheduledTaskDto: expected member `message`, found `enabled`',
    },
    {
      type: 'UiEvent',
      json: '{"ts_ms":1,"instance":"i","level":"info","kind":{"type":"state","state":{"state":"stopping","phase":"awaitingExit"}}}',
      found: 'UiEvent.kind.state.phase: `awaitingExit` is not a name of StopPhase',
    },
    { type: 'BanRow', json: '{"userid":1,"name":"M","reason":"r","at_ms":1}', found: 'BanRow.userid: `1` is not a string' },
  ])('catches $found', ({ type, json, found }) => {
    expect(problem(type, JSON.parse(json), type)).toBe(found);
  });

  it('refuses a group sample that names no registered type', () => {
    expect(() => samplesOf('group.json', { group: true }, { Portz_typo: {} })).toThrow('the sample `Portz_typo` names no registered type');
  });
});
