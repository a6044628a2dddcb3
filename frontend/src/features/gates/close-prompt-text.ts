// The close prompt's wording from the back end's counts and the players online.
import type { AppExitRequested } from '../../lib/types.gen';

export type ClosePrompt = { title: string; text: string; primary: string; danger: boolean; keepRunning: boolean };

const s = (n: number) => (n === 1 ? '' : 's');

export function buildClosePrompt({ running, updating, busy }: AppExitRequested, players: number): ClosePrompt {
  let prompt: ClosePrompt;
  if (updating > 0) {
    let text =
      'Hostwarden cannot interrupt an update that is already downloading, so closing now abandons it part-way. A half-applied install counts as not installed, and the next update downloads it again from the start.';
    if (running > 0) text += ` ${running} running server${s(running)} will be saved and stopped first.`;
    prompt = { title: `Close while ${updating === 1 ? 'an update is' : 'updates are'} running?`, text, primary: 'Close anyway', danger: true, keepRunning: false };
  } else if (running > 0) {
    prompt = {
      title: `Close Hostwarden with ${running} server${s(running)} running?`,
      text: 'Save and close stops every server: each world is saved on the way down and everyone playing is disconnected, which can take up to a minute per server. Keep servers running saves each world now and leaves the servers up, so players stay connected and Hostwarden reconnects to them the next time it starts.',
      primary: 'Save and close',
      danger: false,
      keepRunning: true,
    };
  } else if (busy > 0) {
    prompt = {
      title: 'Close Hostwarden?',
      text:
        busy === 1
          ? '1 server is still starting or stopping. Hostwarden waits for each one to settle before it closes.'
          : `${busy} servers are still starting or stopping. Hostwarden waits for each one to settle before it closes.`,
      primary: 'Close',
      danger: false,
      keepRunning: false,
    };
  } else {
    prompt = { title: 'Close Hostwarden?', text: 'No servers are running, so there is nothing to save first.', primary: 'Close', danger: false, keepRunning: false };
  }
  if (running + updating + busy > 0) prompt.text += ' If nothing is chosen within 5 minutes, servers are saved and stopped.';
  if (players > 0) {
    const who = players === 1 ? `${players} player is online` : `${players} players are online`;
    prompt.text += prompt.keepRunning ? ` ${who} and will be disconnected if you stop the servers.` : ` ${who} and will be disconnected.`;
  }
  return prompt;
}
