// Which toasts wait for the operator: one that carries a fix stays until dismissed, a short notice leaves on time.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast as sonner } from 'sonner';
import { CommandError } from '../lib/result';
import { describeError, failureToast, toast } from '../lib/toast';
import { ThemeProvider } from './theme';
import { Toaster } from './toaster';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => void sonner.dismiss());
  vi.useRealTimers();
});

function mount() {
  render(
    <ThemeProvider>
      <Toaster />
    </ThemeProvider>,
  );
}

// Long past the toaster's 4.2 s and the exit animation.
const later = () => act(() => void vi.advanceTimersByTime(60_000));

describe('toast lifetimes', () => {
  it.each([
    ['a back-end failure', () => failureToast(new CommandError('backup_create failed: choose a backup folder only you can write to.'), 'Backup failed'), 'backup_create failed: choose a backup folder only you can write to.'],
    ['a described error', () => describeError('instance_start failed: free port 8211 first.'), 'instance_start failed: free port 8211 first.'],
    ['a command to paste', () => toast('destructive', 'Could not add the firewall rule. Run this in a terminal:', { fix: true, description: 'sudo nft add rule' }), 'Could not add the firewall rule. Run this in a terminal:'],
  ])('%s stays until it is dismissed, while a short notice beside it times out', async (_, show, text) => {
    mount();
    act(() => {
      show();
      toast('success', 'Settings saved');
      toast('destructive', 'Could not copy automatically');
    });
    // The toaster takes new toasts on its next tick.
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText('Settings saved')).toBeTruthy();
    later();
    expect(screen.queryByText('Settings saved')).toBeNull();
    expect(screen.queryByText('Could not copy automatically')).toBeNull();
    expect(screen.getByText(text)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /close/i }));
    later();
    expect(screen.queryByText(text)).toBeNull();
  });

  it('a failure without a text reads as its fallback', () => {
    mount();
    act(() => failureToast(new CommandError(''), 'Failed to save settings'));
    later();
    expect(screen.getByText('Failed to save settings')).toBeTruthy();
  });
});
