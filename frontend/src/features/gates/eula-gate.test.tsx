import { QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, callsOf, resetBridge, setDesktopShell } from '../../test/mock-bridge';
import { fixture } from '../../test/fixtures';
import { testQueryClient } from '../../test/query-client';
import type { AppSettingsDto } from '../../lib/types.gen';

vi.mock('../../lib/bridge', async () => (await import('../../test/mock-bridge')).bridgeModule);
const toasts: [string, string][] = [];
vi.mock('../../lib/toast', () => ({ toast: (kind: string, message: string) => void toasts.push([kind, message]), describeError: () => {}, dismissToast: () => {} }));

const { EulaGate, eulaUrl } = await import('./eula-gate');

const unaccepted: AppSettingsDto = { ...fixture<Record<string, AppSettingsDto>>('app_records.json').AppSettingsDto, eula_acceptance_required: true };

function renderGate() {
  answer('appsettings_get', unaccepted);
  render(
    <QueryClientProvider client={testQueryClient()}>
      <EulaGate>
        <p>the app</p>
      </EulaGate>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  resetBridge();
  toasts.length = 0;
});

describe('Read the full EULA', () => {
  it('in the desktop window asks the shell to open the page and shows the failure toast when it cannot', async () => {
    setDesktopShell(true);
    answer('link_open', () => {
      throw 'Could not start a program to open https://hostwarden.invalid/eula: no program is registered for such links.';
    });
    renderGate();
    const read = await screen.findByRole('button', { name: 'Read the full EULA' });
    fireEvent.click(read);
    await waitFor(() => expect(toasts).toEqual([['destructive', 'Could not open the EULA']]));
    expect(callsOf('link_open').map((call) => call.args)).toEqual([{ url: eulaUrl }]);
    await waitFor(() => expect(read).toHaveProperty('disabled', false));

    answer('link_open', null);
    fireEvent.click(read);
    await waitFor(() => expect(callsOf('link_open')).toHaveLength(2));
    await waitFor(() => expect(read).toHaveProperty('disabled', false));
    expect(toasts).toHaveLength(1);
  });

  it('in a browser tab is a link to a new tab', async () => {
    renderGate();
    const link = await screen.findByRole('link', { name: 'Read the full EULA' });
    expect([link.getAttribute('href'), link.getAttribute('target')]).toEqual([eulaUrl, '_blank']);
    expect(callsOf('link_open')).toHaveLength(0);
  });
});
