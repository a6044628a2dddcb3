// The Network tab's status rows and the hand-run firewall command.
import type { FirewallStatusDto, PortListenCheckDto, UpnpPending, UpnpStatusDto } from '../../lib/types.gen';

export type Tone = 'ok' | 'warn' | 'muted';
export type StatusRow = { tone: Tone; text: string };

// The detail says what the status rests on: the sources let in, the chain that drops, why it is not known.
export function firewallRow(answer: FirewallStatusDto | undefined, failed: boolean, ports?: { game: number; query: number }): StatusRow {
  if (failed) return { tone: 'muted', text: 'Unavailable · could not reach the agent to check the firewall' };
  const detail = answer?.detail ?? null;
  const expected = ports ? `expected UDP ${ports.game}/${ports.query} · ` : '';
  switch (answer?.status) {
    case 'allowed':
      return { tone: 'warn', text: `Named rules found · ${expected}rule details not verified` };
    case 'restricted':
      return { tone: 'warn', text: `Named rules found · ${detail ?? 'allowed from some source addresses only'} · ${expected}rule details not verified` };
    case 'missing':
      return { tone: 'warn', text: 'Missing · Apply below to add the inbound rules' };
    case 'blocked':
      return { tone: 'warn', text: `Blocked · ${detail ?? 'another firewall table drops these ports'} · Apply below shows the command that opens them` };
    default:
      return { tone: 'muted', text: detail ? `Unknown · ${detail}` : 'Unknown · could not read the firewall rule table (no permission to list nftables rules?)' };
  }
}

/** The marker before a failure's command in its text. */
export const remedyMarker = 'Run this in a terminal: ';

/** A failure's text without the command it ends with, which the command box shows whole. */
export function withoutCommand(text: string): string {
  const at = text.lastIndexOf(remedyMarker);
  return at < 0 ? text : `${text.slice(0, at)}${remedyMarker.trimEnd()}`;
}

export function leaseLeftMs(status: UpnpStatusDto, nowMs: number): number | null {
  if (status.lease_remaining_ms !== null && status.lease_remaining_ms !== undefined) return status.lease_remaining_ms;
  if (status.lease_expires_ms !== null && status.lease_expires_ms !== undefined) return status.lease_expires_ms - nowMs;
  return null;
}

// Ports that may still be forwarded to this machine although no lease holds them: never "not mapped".
const pendingText: Record<UpnpPending, string> = {
  unmap_unreached: 'Unmap pending · the router did not answer; the ports may still be forwarded to this machine · Unmap again once it is reachable',
  unmap_refused: 'Unmap failed · the router refused to remove the mapping; the ports may still be forwarded to this machine · Unmap again',
  rollback_failed: 'Partly mapped · a failed map could not take back a port; it may still be forwarded to this machine · Unmap once the router is reachable',
  partly_mapped: 'Partly mapped · the router forwards only some of the ports to this machine · Unmap, or map ports again',
};

export function upnpRow(status: UpnpStatusDto | undefined, failed: boolean, nowMs: number): StatusRow {
  if (failed) return { tone: 'muted', text: 'Unavailable · could not reach the agent to check UPnP' };
  if (!status) return { tone: 'muted', text: 'Not mapped' };
  if (status.pending) return { tone: 'warn', text: pendingText[status.pending] };
  // A lease on record that ran out: the agent answers mapped false with the old expiry and nothing left.
  const left = leaseLeftMs(status, nowMs);
  if (left !== null && left <= 0) return { tone: 'warn', text: 'Lease expired · map ports again' };
  if (!status.mapped) return { tone: 'muted', text: 'Not mapped' };
  if (left === null) return { tone: 'ok', text: 'Mapped' };
  const hours = Math.floor(left / 3_600_000);
  return { tone: 'ok', text: `Mapped · expires in ${hours >= 1 ? `${hours}h` : `${Math.max(1, Math.floor(left / 60_000))}m`}` };
}

export function checkRow(result: PortListenCheckDto | null, upnpTone: Tone, upnpPending = false): StatusRow {
  if (!result) return { tone: 'muted', text: 'Not checked yet' };
  const all = result.game_udp_listening && result.query_udp_listening && result.rest_tcp_listening;
  const upnp = upnpPending ? 'UPnP unmap pending' : upnpTone === 'ok' ? 'UPnP mapped' : 'UPnP not mapped';
  return { tone: 'warn', text: [all ? 'Listening' : 'Not fully listening', 'firewall not verified', upnp].join(' · ') };
}
