// The Mods tab's display rules.
import type { PalDefenderReleaseDto, PalDefenderStatusDto, PalDefenderUpdateDto } from '../../lib/types.gen';

export const stopFirstText = 'Stop the server first';

export type Badge = { text: string; tone: 'muted' | 'success' | 'destructive' };

/** The installed tag when this program installed the release and can name it. */
export function knownTag(status: PalDefenderStatusDto | undefined, check: PalDefenderUpdateDto | undefined): string | null {
  return status?.status === 'installed' ? (check?.installed_tag ?? null) : null;
}

export function statusBadge(status: PalDefenderStatusDto, check: PalDefenderUpdateDto | undefined): Badge {
  if (status.status === 'not_installed') return { text: 'Not installed', tone: 'muted' };
  if (status.status === 'partial') return { text: 'Partial', tone: 'destructive' };
  const tag = knownTag(status, check);
  return { text: tag ? `Installed ${tag} ✓` : 'Installed', tone: 'success' };
}

export function statusBody(status: PalDefenderStatusDto, hasCheckOutcome: boolean): string | null {
  switch (status.status) {
    case 'not_installed':
      return 'Install the latest release, or from a local zip.';
    case 'partial':
      return `Missing: ${status.missing.join(', ')}`;
    case 'installed':
      if (!status.has_config) return 'Config.json has not been generated yet. Start the server once to create it.';
      return hasCheckOutcome ? null : 'Config.json is present.';
  }
}

/** The update line and the status card's install button, for an installed plug-in with a check result. */
export function updateLine(check: PalDefenderUpdateDto): { text: string; install: string | null } {
  if (check.installed_tag === null)
    return { text: "Can't tell if this is the latest release. It was installed outside this app, or before update checks existed.", install: 'Reinstall latest' };
  if (check.update_available) return { text: `Update available: ${check.latest_tag}`, install: `Install ${check.latest_tag}` };
  return { text: `Up to date (${check.installed_tag})`, install: null };
}

export function releaseChip(release: PalDefenderReleaseDto, index: number): string {
  return `${release.tag}${index === 0 ? ' · latest' : ''}${release.installable ? '' : ' · not reviewed by this Hostwarden'}`;
}

/** Where the plug-in keeps a configuration file, written with the install folder's own separator. */
export function configPath(installDir: string, file: 'Config.json' | 'Banlist.json'): string {
  const sep = installDir.includes('/') && !installDir.includes('\\') ? '/' : '\\';
  const root = installDir.replace(/[\\/]+$/, '');
  return [root, 'Pal', 'Binaries', 'Win64', 'PalDefender', file].join(sep);
}

export function uninstallText(keepConfig: boolean): string {
  return `Removes the proxy loader and PalDefender.dll from the server. ${keepConfig ? 'Config.json and Banlist.json are kept.' : 'Config.json and Banlist.json are also removed.'}`;
}
