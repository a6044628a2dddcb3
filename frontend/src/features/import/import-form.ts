// The import form's rules, its request and the report's texts.
import { z } from 'zod';
import { counted } from '../../lib/format';
import type { ImportInstanceReq } from '../../lib/types.gen';

export type ImportForm = { path: string; name: string; public_lobby: boolean };

export const importDefaults: ImportForm = { path: '', name: '', public_lobby: false };

export const importSchema = z.object({
  path: z
    .string()
    .transform((v) => v.trim())
    .pipe(z.string().min(1, 'Path is required')),
  name: z
    .string()
    .transform((v) => v.trim())
    .pipe(z.string().max(32, 'Name must be 32 characters or fewer')),
  public_lobby: z.boolean(),
});

export function importRequest(form: ImportForm): ImportInstanceReq {
  const name = form.name.trim();
  return { path: form.path.trim(), name: name === '' ? null : name, public_lobby: form.public_lobby };
}

export function adoptedText(count: number): string {
  return `Adopted ${counted(count, 'setting')} from the existing install.`;
}
