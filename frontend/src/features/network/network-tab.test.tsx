import { QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { InstanceRow } from '../../lib/types.gen';
import { fixture } from '../../test/fixtures';
import { RemedyFailure, answer, resetBridge } from '../../test/mock-bridge';
import { testQueryClient } from '../../test/query-client';
import { resetStores } from '../../test/stores';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: { kind: string; message: string; description?: ReactNode }[] = [];
vi.mock('../../lib/toast', () => ({
  toast: (kind: string, message: string, options?: { description?: ReactNode }) => void toasts.push({ kind, message, description: options?.description }),
  describeError: () => {},
  failureToast: (error: unknown, fallback = '') => void toasts.push({ kind: 'destructive', message: (error instanceof Error ? error.message : String(error)) || fallback, description: undefined }),
  dismissToast: () => {},
}));

const { NetworkTab } = await import('./network-tab');

describe('the Network tab', () => {
  const base = fixture<InstanceRow>('instance_row.json');
  const spec = { ...base.spec, id: 'a' };
  // The text is cut before its command, as the back end shortens long failures; the remedy is whole.
  const remedy = "sudo nft 'add table inet hostwarden; add rule inet hostwarden input udp dport 8211 accept comment \"Hostwarden alpha game\"'";
  const shortened = 'firewall_apply failed: could not add firewall rule Hostwarden alpha game (Operation not permitted)  (truncated, see hostwarden.log)';

  beforeEach(() => {
    resetBridge();
    resetStores();
    toasts.length = 0;
    answer('firewall_status', { status: 'unknown', detail: null });
    answer('upnp_status', { mapped: false, lease_expires_ms: null, lease_remaining_ms: null });
    answer('firewall_apply', () => {
      throw new RemedyFailure(shortened, remedy);
    });
    answer('firewall_remove', () => {
      throw 'firewall_remove failed: nft is not installed.';
    });
  });

  function renderTab() {
    const client = testQueryClient();
    render(
      <QueryClientProvider client={client}>
        <NetworkTab spec={spec} />
      </QueryClientProvider>,
    );
  }

  it('offers the failure\'s own command for copying, and a failure without one offers none', async () => {
    renderTab();
    await screen.findByText('Unknown · could not read the firewall rule table (no permission to list nftables rules?)');
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect((await screen.findByTestId('command-box')).textContent).toBe(remedy);
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ kind: 'destructive', message: shortened });
    // The toast holds the same command box, with its copy button.
    render(<>{toasts[0]?.description}</>);
    const boxes = screen.getAllByTestId('command-box');
    expect(boxes).toHaveLength(2);
    expect(boxes[1]?.textContent).toBe(remedy);
    expect(screen.getAllByRole('button', { name: 'Copy command' })).toHaveLength(2);

    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(toasts).toContainEqual({ kind: 'destructive', message: 'firewall_remove failed: nft is not installed.', description: undefined }));
    expect(screen.getAllByTestId('command-box')).toHaveLength(1); // The toast's alone: the card's went with the new call.
  });

  it('shows an unmap the router did not answer as pending once the failed Unmap is back, never as not mapped', async () => {
    const pending = 'Unmap pending · the router did not answer; the ports may still be forwarded to this machine · Unmap again once it is reachable';
    let unmapped = false;
    answer('upnp_status', () =>
      unmapped
        ? { mapped: false, lease_expires_ms: 1, lease_remaining_ms: 0, pending: 'unmap_unreached' }
        : { mapped: true, lease_expires_ms: null, lease_remaining_ms: 7_200_000, pending: null });
    answer('upnp_unmap', () => {
      unmapped = true;
      throw 'upnp_unmap failed: could not find a UPnP-capable router on this network: no UPnP gateway answered the search';
    });
    renderTab();
    await screen.findByText('Mapped · expires in 2h');
    fireEvent.click(screen.getByRole('button', { name: 'Unmap' }));
    expect(await screen.findByText(pending)).toBeTruthy();
    expect(screen.queryByText('Not mapped')).toBeNull();
    expect(screen.queryByText('Lease expired · map ports again')).toBeNull();
  });

  it('shows a map cut short, whose router holds one of the ports, as partly mapped with Unmap offered, and Unmap ends it', async () => {
    let unmapped = false;
    answer('upnp_status', () =>
      unmapped
        ? { mapped: false, lease_expires_ms: null, lease_remaining_ms: null, pending: null }
        : { mapped: false, lease_expires_ms: 14_400_000, lease_remaining_ms: 7_200_000, pending: 'partly_mapped' });
    answer('upnp_unmap', () => {
      unmapped = true;
      return null;
    });
    renderTab();
    expect(await screen.findByText('Partly mapped · the router forwards only some of the ports to this machine · Unmap, or map ports again')).toBeTruthy();
    expect(screen.queryByText('Not mapped')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Unmap' }));
    expect(await screen.findByText('Not mapped')).toBeTruthy();
  });
});
