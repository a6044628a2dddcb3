import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { waitBudgetMs } from './budgets';

// One budget for every findBy* and waitFor, in place of Testing Library's 1 s.
configure({ asyncUtilTimeout: waitBudgetMs });

afterEach(() => cleanup());

// jsdom has no matchMedia; the theme asks it.
if (typeof window !== 'undefined' && !window.matchMedia)
  Object.defineProperty(window, 'matchMedia', {
    value: (query: string) => ({ matches: false, media: query, addEventListener: () => {}, removeEventListener: () => {} }),
  });
