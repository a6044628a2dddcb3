// The Network tab's status rows and the hand-run firewall command.
import type { FirewallStatus, PortListenCheckDto, UpnpStatusDto } from '../../lib/types.gen';

export type Tone = 'ok' | 'warn' | 'muted';
export type StatusRow = { tone: Tone; text: string };

export function firewallRow(status: FirewallStatus | undefined, failed: boolean, ports?: { game: number; query: number }): StatusRow {
  if (failed) return { tone: 'muted', text: 'Unavailable · could not reach the agent to check the firewall' };
  if (status === 'allowed') return { tone: 'warn', text: ports ? `Named rules found · expected UDP ${ports.game}/${ports.query} · rule details not verified` : 'Named rules found · rule details not verified' };
  if (status === 'missing') return { tone: 'warn', text: 'Missing · Apply below to add the inbound rules' };
  if (status === 'blocked') return { tone: 'warn', text: 'Blocked · another firewall table drops these ports · Apply below shows the command that opens them' };
  return { tone: 'muted', text: 'Unknown · could not read the firewall rule table (no permission to list nftables rules?)' };
}

export function leaseLeftMs(status: UpnpStatusDto, nowMs: number): number | null {
  if (status.lease_remaining_ms !== null && status.lease_remaining_ms !== undefined) return status.lease_remaining_ms;
  if (status.lease_expires_ms !== null && status.lease_expires_ms !== undefined) return status.lease_expires_ms - nowMs;
  return null;
}

export function upnpRow(status: UpnpStatusDto | undefined, failed: boolean, nowMs: number): StatusRow {
  if (failed) return { tone: 'muted', text: 'Unavailable · could not reach the agent to check UPnP' };
  if (!status) return { tone: 'muted', text: 'Not mapped' };
  // A lease on record that ran out: the agent answers mapped false with the old expiry and nothing left.
  const left = leaseLeftMs(status, nowMs);
  if (left !== null && left <= 0) return { tone: 'warn', text: 'Lease expired · map ports again' };
  if (!status.mapped) return { tone: 'muted', text: 'Not mapped' };
  if (left === null) return { tone: 'ok', text: 'Mapped' };
  const hours = Math.floor(left / 3_600_000);
  return { tone: 'ok', text: `Mapped · expires in ${hours >= 1 ? `${hours}h` : `${Math.max(1, Math.floor(left / 60_000))}m`}` };
}

export function checkRow(result: PortListenCheckDto | null, upnpTone: Tone): StatusRow {
  if (!result) return { tone: 'muted', text: 'Not checked yet' };
  const all = result.game_udp_listening && result.query_udp_listening && result.rest_tcp_listening;
  return { tone: 'warn', text: [all ? 'Listening' : 'Not fully listening', 'firewall not verified', upnpTone === 'ok' ? 'UPnP mapped' : 'UPnP not mapped'].join(' · ') };
}
