import { describe, expect, it } from 'vitest';
import type { FirewallStatusDto, UpnpStatusDto } from '../../lib/types.gen';
import { checkRow, firewallRow, upnpRow, withoutCommand } from './rules';

const now = 1_000_000_000;

describe('network rows', () => {
  it.each<[FirewallStatusDto | undefined, boolean, string, string]>([
    [{ status: 'allowed', detail: null }, false, 'warn', 'Named rules found · expected UDP 8211/27015 · rule details not verified'],
    [{ status: 'restricted', detail: 'allowed from 192.168.77.0/24 only' }, false, 'warn',
      'Named rules found · allowed from 192.168.77.0/24 only · expected UDP 8211/27015 · rule details not verified'],
    [{ status: 'missing', detail: null }, false, 'warn', 'Missing · Apply below to add the inbound rules'],
    [{ status: 'blocked', detail: 'the chain ip raw pre drops UDP 8211 and 27015' }, false, 'warn',
      'Blocked · the chain ip raw pre drops UDP 8211 and 27015 · Apply below shows the command that opens them'],
    [{ status: 'blocked', detail: null }, false, 'warn', 'Blocked · another firewall table drops these ports · Apply below shows the command that opens them'],
    [{ status: 'unknown', detail: null }, false, 'muted', 'Unknown · could not read the firewall rule table (no permission to list nftables rules?)'],
    [{ status: 'unknown', detail: 'iptables-legacy holds rules (iptables-legacy-save lists them), which this program does not read' }, false, 'muted',
      'Unknown · iptables-legacy holds rules (iptables-legacy-save lists them), which this program does not read'],
    [{ status: 'allowed', detail: null }, true, 'muted', 'Unavailable · could not reach the agent to check the firewall'],
  ])('firewall %j (failed %s) is %s: %s', (status, failed, tone, text) =>
    expect(firewallRow(status, failed, { game: 8211, query: 27015 })).toEqual({ tone, text }));

  it('leaves a failure\'s command to the command box', () => {
    expect(withoutCommand("firewall_apply failed: could not add firewall rule X (denied). Run this in a terminal: sudo nft 'add table inet hostwarden'"))
      .toBe('firewall_apply failed: could not add firewall rule X (denied). Run this in a terminal:');
    expect(withoutCommand('firewall_remove failed: nft is not installed.')).toBe('firewall_remove failed: nft is not installed.');
  });

  it.each<[UpnpStatusDto, string, string]>([
    [{ mapped: true, lease_expires_ms: null, lease_remaining_ms: 0 }, 'warn', 'Lease expired · map ports again'],
    [{ mapped: true, lease_expires_ms: null, lease_remaining_ms: 7_200_000 }, 'ok', 'Mapped · expires in 2h'],
    [{ mapped: true, lease_expires_ms: null, lease_remaining_ms: 59_000 }, 'ok', 'Mapped · expires in 1m'],
    [{ mapped: true, lease_expires_ms: now + 600_000 }, 'ok', 'Mapped · expires in 10m'],
    [{ mapped: true, lease_expires_ms: null }, 'ok', 'Mapped'],
    [{ mapped: false, lease_expires_ms: null }, 'muted', 'Not mapped'],
    [{ mapped: false, lease_expires_ms: now - 3_600_000, lease_remaining_ms: 0 }, 'warn', 'Lease expired · map ports again'],
    [{ mapped: false, lease_expires_ms: now + 600_000, lease_remaining_ms: 600_000, pending: 'unmap_unreached' }, 'warn',
      'Unmap pending · the router did not answer; the ports may still be forwarded to this machine · Unmap again once it is reachable'],
    [{ mapped: false, lease_expires_ms: now - 3_600_000, lease_remaining_ms: 0, pending: 'unmap_refused' }, 'warn',
      'Unmap failed · the router refused to remove the mapping; the ports may still be forwarded to this machine · Unmap again'],
    [{ mapped: false, lease_expires_ms: null, lease_remaining_ms: null, pending: 'rollback_failed' }, 'warn',
      'Partly mapped · a failed map could not take back a port; it may still be forwarded to this machine · Unmap once the router is reachable'],
  ])('UPnP %j is %s: %s', (status, tone, text) => expect(upnpRow(status, false, now)).toEqual({ tone, text }));

  it('never calls a check ok, and says what it could not verify', () => {
    expect(checkRow({ game_udp_listening: true, query_udp_listening: true, rest_tcp_listening: true }, 'ok')).toEqual({ tone: 'warn', text: 'Listening · firewall not verified · UPnP mapped' });
    expect(checkRow({ game_udp_listening: true, query_udp_listening: false, rest_tcp_listening: true }, 'muted').text).toBe('Not fully listening · firewall not verified · UPnP not mapped');
    expect(checkRow(null, 'ok')).toEqual({ tone: 'muted', text: 'Not checked yet' });
    expect(checkRow({ game_udp_listening: true, query_udp_listening: true, rest_tcp_listening: true }, 'warn', true).text).toBe('Listening · firewall not verified · UPnP unmap pending');
  });
});
