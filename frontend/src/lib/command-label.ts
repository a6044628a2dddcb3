// The label of a command event, which the console's rows and the Overview's recent events both show.

const named: Record<string, string> = { kick: 'Kicked player', ban: 'Banned player', unban: 'Unbanned player', stop_in: 'Scheduled stop' };

/** The label of a command event and its detail (null when it has none). */
export function commandLabel(command: string, detail: string): { label: string; detail: string | null } {
  if (command === 'broadcast') return { label: `Broadcast: "${detail}"`, detail: null };
  const label = named[command] ?? `Ran ${command.replaceAll('_', ' ')}`;
  return { label, detail: detail === '' ? null : detail };
}
