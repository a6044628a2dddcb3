import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';
import { testBudgetMs } from './src/test/budgets';

// The host the program uploads crash reports to is a setting of the C++ build (HOSTWARDEN_CRASH_REPORT_HOST, a
// CMake cache entry): the page names the same host, the one given to this build in the environment or else the
// setting's default where the C++ build declares it.
function crashReportHost(): string {
  const given = process.env.HOSTWARDEN_CRASH_REPORT_HOST;
  if (given) return given;
  const declared = /set\(HOSTWARDEN_CRASH_REPORT_HOST\s+"([^"]+)"/.exec(readFileSync(new URL('../app/CMakeLists.txt', import.meta.url), 'utf8'));
  if (!declared) throw new Error('app/CMakeLists.txt no longer declares HOSTWARDEN_CRASH_REPORT_HOST');
  return declared[1];
}

// The build output (dist/) is embedded into the program by the C++ build; the development server is the one
// the application context names (http://127.0.0.1:1420/).
export default defineConfig({
  plugins: [react()],
  define: { __CRASH_REPORT_HOST__: JSON.stringify(crashReportHost()) },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // No inline polyfill: every script the page runs must match a hash source of the policy.
    modulePreload: { polyfill: false },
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
