// The theme: "light", "dark" or "system" in local storage under `theme` ("dark" when absent), applied as a class
// on the document root the way the boot page applies it, following the system and other pages of this storage.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';

export type Theme = 'light' | 'dark' | 'system';
export const themeStorageKey = 'theme';

function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(themeStorageKey);
    return value === 'light' || value === 'system' ? value : 'dark';
  } catch {
    return 'dark';
  }
}

const systemDark = () => typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;

export function resolveTheme(theme: Theme, prefersDark: boolean): 'light' | 'dark' {
  return theme === 'system' ? (prefersDark ? 'dark' : 'light') : theme;
}

// Colours change at once: transitions are switched off for the frame in which the class changes.
function applyClass(resolved: 'light' | 'dark') {
  const root = document.documentElement;
  if (root.classList.contains(resolved) && !root.classList.contains(resolved === 'dark' ? 'light' : 'dark')) return;
  const style = document.createElement('style');
  style.appendChild(document.createTextNode('*,*::before,*::after{transition:none!important}'));
  document.head.appendChild(style);
  root.classList.remove('light', 'dark');
  root.classList.add(resolved);
  void getComputedStyle(root).opacity;
  requestAnimationFrame(() => style.remove());
}

type ThemeContextValue = { theme: Theme; resolved: 'light' | 'dark'; setTheme: (theme: Theme) => void };
const ThemeContext = createContext<ThemeContextValue>({ theme: 'dark', resolved: 'dark', setTheme: () => {} });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(storedTheme);
  const [prefersDark, setPrefersDark] = useState(systemDark);
  const resolved = resolveTheme(theme, prefersDark);

  useEffect(() => applyClass(resolved), [resolved]);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const query = matchMedia('(prefers-color-scheme: dark)');
    const follow = () => setPrefersDark(query.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  useEffect(() => {
    const follow = (event: StorageEvent) => {
      if (event.key === themeStorageKey || event.key === null) setThemeState(storedTheme());
    };
    addEventListener('storage', follow);
    return () => removeEventListener('storage', follow);
  }, []);

  const setTheme = useCallback((next: Theme) => {
    try {
      localStorage.setItem(themeStorageKey, next);
    } catch {
      // Storage may be off; the choice then lasts for this page.
    }
    setThemeState(next);
  }, []);

  return <ThemeContext.Provider value={{ theme, resolved, setTheme }}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
