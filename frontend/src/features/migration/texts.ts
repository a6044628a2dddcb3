// The wizard's formats and the host-GUID guidance.
import { counted } from '../../lib/format';
import type { CoopSaveDiscoveryDto } from '../../lib/types.gen';

/** The two outside repair tools the guidance names: a web save converter first, then a host-fix toolkit. */
export const repairTools = [
  { name: 'a web save converter', href: 'https://hostwarden.invalid/guide/host-guid#converter' },
  { name: 'a host-fix toolkit', href: 'https://hostwarden.invalid/guide/host-guid#toolkit' },
] as const;

export function hostGuidGuidance(targetDir: string): string {
  return (
    "Palworld's host-GUID bug is still unfixed at 1.0: the co-op host's save was migrated as Players/00000000000000000000000000000001.sav, " +
    'and Hostwarden does not rewrite save data to fix it. Before anyone logs in — logging in first can silently delete the host\'s Pals — ' +
    "run ONE of the tools known to work against 1.0's Oodle (PlM) saves: " +
    repairTools.map((tool) => tool.name).join(', or ') +
    `. Order: (1) keep this instance Stopped, (2) run the chosen tool against ${targetDir}, (3) confirm the host's own Steam64 ID now owns their Pals and items, (4) only then start the server and let players connect.`
  );
}

/** "—" for none; KB below 1023.5 KiB, then MB below 1024 MiB, then GB. */
export function saveSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return '—';
  const kib = bytes / 1024;
  if (kib < 1023.5) return `${Math.round(kib)} KB`;
  const mib = kib / 1024;
  return mib < 1024 ? `${mib.toFixed(1)} MB` : `${(mib / 1024).toFixed(1)} GB`;
}

export function modifiedText(ms: number | null | undefined): string {
  return ms === null || ms === undefined ? '—' : new Date(ms).toLocaleString();
}

export function partialNotice(discovery: CoopSaveDiscoveryDto): string {
  return `The automatic search reached its safety limit after checking ${discovery.candidates_scanned ?? 0} save folders. Results may be incomplete; enter a save directory manually below if it is not listed.`;
}

export const filesText = (count: number) => counted(count, 'file');

export function lastComponent(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}
