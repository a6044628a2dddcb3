// The stop-later form's rules and texts.
import { wholeNumberIn } from '../../lib/form-rules';

export const presets = [1, 5, 10, 15, 30] as const;
export const defaultMinutes = 5;

export const minutesSchema = wholeNumberIn(1, 1440, 'Must be between 1 and 1440 minutes');

/** "1 hour 30 minutes", "1 hour", "24 hours", "1 minute". */
export function durationText(minutes: number): string {
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  const parts: string[] = [];
  if (hours > 0) parts.push(`${hours} hour${hours === 1 ? '' : 's'}`);
  if (rest > 0) parts.push(`${rest} minute${rest === 1 ? '' : 's'}`);
  return parts.join(' ');
}

/** The in-game warning's form; empty, 0 or unreadable minutes preview as 5. */
export function previewText(minutesText: string, message: string): string {
  const trimmed = minutesText.trim();
  const parsed = /^\d+$/.test(trimmed) ? Number(trimmed) : 0;
  const minutes = parsed > 0 ? parsed : defaultMinutes;
  const note = message.trim();
  return `Server shutting down in ${durationText(minutes)}${note ? ` - ${note}` : ''}`;
}

const shown = (minutesText: string) => (minutesText === '' ? String(defaultMinutes) : minutesText);

export const submitText = (minutesText: string) => `Stop in ${shown(minutesText)} min`;
export const messagePlaceholder = (minutesText: string) => `Server shutting down in ${shown(minutesText)} minutes`;
export const announceCaption = (announce: boolean) =>
  announce
    ? 'Repeated in-game at the 30, 10, 5, 2 and 1-minute marks. A final 30-second shutdown notice always shows.'
    : 'Only the final 30-second shutdown notice will be shown.';
export const dialogTitle = (targets: number) => (targets === 1 ? 'Schedule a stop' : `Schedule a stop for ${targets} servers`);
