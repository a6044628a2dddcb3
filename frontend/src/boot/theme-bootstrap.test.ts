// @vitest-environment node
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';

// The inline theme script of the boot page, run as the browser runs it: before anything paints.
const page = readFileSync(new URL('../../index.html', import.meta.url), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(page)![1];

function themeFor(stored: string | null | 'throws', systemDark: boolean): string {
  const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', { runScripts: 'outside-only', url: 'http://127.0.0.1/' });
  const window = dom.window as unknown as Window & { eval: (code: string) => void };
  Object.defineProperty(window, 'localStorage', {
    value: {
      getItem: () => {
        if (stored === 'throws') throw new Error('storage is off');
        return stored;
      },
    },
  });
  Object.defineProperty(window, 'matchMedia', { value: (query: string) => ({ matches: query === '(prefers-color-scheme: dark)' && systemDark }) });
  window.eval(script);
  return window.document.documentElement.className;
}

describe('theme bootstrap', () => {
  it.each([
    { stored: 'light', systemDark: true, theme: 'light' },
    { stored: 'dark', systemDark: false, theme: 'dark' },
    { stored: 'system', systemDark: false, theme: 'light' },
    { stored: 'system', systemDark: true, theme: 'dark' },
    { stored: null, systemDark: false, theme: 'dark' },
    { stored: 'purple', systemDark: false, theme: 'dark' },
    { stored: 'throws', systemDark: false, theme: 'dark' },
  ] as const)('stored $stored with a dark system $systemDark starts $theme', ({ stored, systemDark, theme }) => {
    expect(themeFor(stored, systemDark)).toBe(theme);
  });

  it('runs before any style sheet or module and the splash paints without the style sheet', () => {
    const head = page.slice(0, page.indexOf('</head>'));
    expect(head.indexOf('<script>')).toBeLessThan(head.indexOf('type="module"'));
    expect(page).toContain('Starting Hostwarden\u2026');
    expect(page).toContain('background: #0C1017');
    expect(page).toContain('@keyframes hw-spin { to { transform: rotate(360deg); } }');
  });
});
