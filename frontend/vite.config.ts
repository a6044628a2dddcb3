import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { testBudgetMs } from './src/test/budgets';

// The build output (dist/) is embedded into the program by the C++ build; the development server is the one
// the application context names (http://127.0.0.1:1420/).
export default defineConfig({
  plugins: [react()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // No inline polyfill: every script the page runs must match a hash source of the policy.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
    // Every asset is a file of its own, as the embedded table expects (no data: URLs).
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // Above the budget of a single wait (src/test/budgets.ts): a test is a few waits on a loaded machine.
    testTimeout: testBudgetMs,
    hookTimeout: testBudgetMs,
  },
});
