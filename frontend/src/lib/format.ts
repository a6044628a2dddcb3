// Text helpers every view shares.

/** "1 server", "0 servers", "3 servers". */
export function counted(count: number, noun: string): string {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

/** What a figure shows while it is unknown. */
export const missing = '—';

/** A save's size: whole KB below 1 MB, MB with one decimal, GB with one decimal from 1024 MiB. */
export function formatSaveSize(bytes: number): string {
  if (bytes < 1_048_064) return `${Math.round(bytes / 1024)} KB`;
  const mib = bytes / 1_048_576;
  return mib >= 1024 ? `${(mib / 1024).toFixed(1)} GB` : `${mib.toFixed(1)} MB`;
}

const mib = 1024 * 1024;

/** A size in bytes: whole MB below 1024 MiB, else GB with one decimal (340 MB, 1.2 GB). */
export function formatBytes(bytes: number): string {
  const inMib = bytes / mib;
  if (inMib < 1024) return `${Math.round(inMib)} MB`;
  return `${(inMib / 1024).toFixed(1)} GB`;
}

/** Remaining time as M:SS, minutes unbounded (90 minutes is 90:00); never below 0:00. */
export function formatCountdown(remainingMs: number): string {
  const seconds = Math.max(0, Math.round(remainingMs / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** The last component of a path, for either separator. */
export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts.at(-1) ?? path;
}
