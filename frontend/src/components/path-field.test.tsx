import * as Tooltip from '@radix-ui/react-tooltip';
import { render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBridge, setDesktopShell } from '../test/mock-bridge';

vi.mock('../lib/bridge', async () => (await import('../test/mock-bridge')).bridgeModule);

const { PathField, noPickerText } = await import('./path-field');

beforeEach(() => resetBridge());

describe('the Browse button', () => {
  it.each<[string, boolean, string, boolean]>([
    ['in a browser tab says why it is off', false, noPickerText, true],
    ['in the desktop window is on', true, '', false],
  ])('%s', (_what, desktop, description, disabled) => {
    setDesktopShell(desktop);
    render(
      <Tooltip.Provider>
        <PathField value="" onChange={() => {}} />
      </Tooltip.Provider>,
    );
    const browse = screen.getByRole('button', { name: 'Browse', description });
    expect(browse).toHaveProperty('disabled', disabled);
    // The tab's own tooltip shows the reason to the pointer; no second, native one.
    expect(browse.getAttribute('title')).toBeNull();
  });
});
