import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ThemeProvider, useTheme } from '../../components/theme';

// A system preference the test can flip.
function systemPreference(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal('matchMedia', () => query);
  return (next: boolean) => {
    dark = next;
    listeners.forEach((listener) => listener());
  };
}

let setTheme: ReturnType<typeof useTheme>['setTheme'] = () => {};
function Probe() {
  setTheme = useTheme().setTheme;
  return null;
}

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
  document.documentElement.className = '';
});

describe('theme', () => {
  it('starts dark with nothing stored', () => {
    systemPreference(false);
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(document.documentElement.className).toBe('dark');
  });

  it('follows the system for "system", and another page’s change of the stored value', () => {
    const flip = systemPreference(false);
    localStorage.setItem('theme', 'system');
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(document.documentElement.className).toBe('light');
    act(() => flip(true));
    expect(document.documentElement.className).toBe('dark');
    act(() => {
      localStorage.setItem('theme', 'light');
      window.dispatchEvent(new StorageEvent('storage', { key: 'theme' }));
    });
    expect(document.documentElement.className).toBe('light');
    act(() => setTheme('dark'));
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(document.documentElement.className).toBe('dark');
  });
});
