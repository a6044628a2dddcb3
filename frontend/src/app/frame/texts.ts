// The frame's own texts, from counts and paths.
import { counted, lastPathComponent } from '../../lib/format';

export function footerText(listFailed: boolean, servers: number): string {
  return listFailed ? 'Agent offline' : `Agent connected · ${counted(servers, 'server')}`;
}

export function skippedBannerText(paths: readonly string[]): string {
  const names = paths.map(lastPathComponent).join(', ');
  return paths.length === 1
    ? `1 saved server could not be loaded and is hidden. See hostwarden.log (${names}).`
    : `${paths.length} saved servers could not be loaded and are hidden. See hostwarden.log (${names}).`;
}

export function versionBadge(pending: boolean, failed: boolean, version: string | undefined): string {
  if (pending) return 'Loading version…';
  if (failed || version === undefined) return 'Version unavailable';
  return `v${version}`;
}
