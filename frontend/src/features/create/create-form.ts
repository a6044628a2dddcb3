// The create form's rules and the request it sends. The ports are parsed once from their trimmed text, and both
// the all-or-none rule and the request read that one parse, so a field of spaces is empty for both.
import { z } from 'zod';
import { wholeNumberIn } from '../../lib/form-rules';
import type { CreateInstanceReq } from '../../lib/types.gen';

export const nameMax = 32;
export const portsAllOrNoneText = 'Fill in all three ports, or leave all blank for automatic ports';
export const portRangeText = 'Port must be between 1 and 65535';

export type CreateForm = { name: string; install_root: string; max_players: string; public_lobby: boolean; game: string; query: string; rest: string };

export const createDefaults = (installRoot: string): CreateForm => ({
  name: '',
  install_root: installRoot,
  max_players: '32',
  public_lobby: false,
  game: '',
  query: '',
  rest: '',
});

type PortParse = { kind: 'empty' } | { kind: 'port'; value: number } | { kind: 'invalid' };

export function parsePort(text: string): PortParse {
  const trimmed = text.trim();
  if (trimmed === '') return { kind: 'empty' };
  if (!/^\d+$/.test(trimmed)) return { kind: 'invalid' };
  const value = Number(trimmed);
  return value >= 1 && value <= 65535 ? { kind: 'port', value } : { kind: 'invalid' };
}

export const portFields = ['game', 'query', 'rest'] as const;

export const createSchema = z
  .object({
    name: z
      .string()
      .transform((v) => v.trim())
      .pipe(z.string().min(1, 'Name is required').max(nameMax, 'Name must be 32 characters or fewer')),
    install_root: z
      .string()
      .transform((v) => v.trim())
      .pipe(z.string().min(1, 'Install root is required')),
    max_players: wholeNumberIn(1, 32, 'Must be between 1 and 32'),
    public_lobby: z.boolean(),
    game: z.string(),
    query: z.string(),
    rest: z.string(),
  })
  .superRefine((form, ctx) => {
    const parsed = portFields.map((field) => parsePort(form[field]));
    const empty = parsed.filter((p) => p.kind === 'empty').length;
    if (empty === 3) return;
    portFields.forEach((field, index) => {
      const p = parsed[index];
      if (empty > 0 && p.kind === 'empty') ctx.addIssue({ code: z.ZodIssueCode.custom, path: [field], message: portsAllOrNoneText });
      if (empty === 0 && p.kind === 'invalid') ctx.addIssue({ code: z.ZodIssueCode.custom, path: [field], message: portRangeText });
    });
  });

/** The request of a form that passed the rules. */
export function createRequest(form: CreateForm): CreateInstanceReq {
  const ports = portFields.map((field) => parsePort(form[field]));
  const all = ports.every((p) => p.kind === 'port');
  return {
    name: form.name.trim(),
    install_root: form.install_root.trim(),
    max_players: Number(form.max_players.trim()),
    public_lobby: form.public_lobby,
    ports: all ? { game: (ports[0] as { value: number }).value, query: (ports[1] as { value: number }).value, rest: (ports[2] as { value: number }).value } : null,
  };
}

/** The data folder's `servers` subfolder, with the folder's own separator; empty for no answer. */
export function defaultInstallRoot(dataFolder: string | null | undefined): string {
  if (!dataFolder) return '';
  const stripped = dataFolder.replace(/[\\/]+$/, '');
  if (!stripped) return '';
  return `${stripped}${dataFolder.includes('\\') ? '\\' : '/'}servers`;
}

const gib = 1024 ** 3;

export function installRootHint(freeBytes: number | null | undefined, memoryMb: number | null | undefined): string {
  const parts = ['~12 GB download'];
  if (typeof freeBytes === 'number') parts.push(`${(freeBytes / gib).toFixed(1)} GB free here`);
  if (typeof memoryMb === 'number') parts.push(`this machine has ${Math.round(memoryMb / 1024)} GB RAM`);
  return parts.join(' · ');
}
