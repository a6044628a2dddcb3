// The front end's lint: ESLint's and typescript-eslint's recommended rules, the rules of hooks, and the import
// boundaries between the folders of src/ (scripts/test.sh runs it through `npm run lint`).
//
// The layers: `app` (src/app, main.tsx) composes everything; each folder of src/features/ is a feature; `shared`
// (lib, components, stores, instances, test, assets, styles) is below them all. `instances` holds the instance
// list's queries, state rules, operations, menu and chips that every view of a server shows; lib/app-settings.ts
// the app settings' queries that the settings view and the features reading one setting share; lib/app-version.ts
// the running version; components/theme.tsx the theme; stores/event-selectors.ts what the views read of the live
// stream. A feature imports its own files and the shared layers; a shared folder imports only shared folders (never
// a feature). A feature that needs another feature's code takes it
// through one of the exceptions listed in `crossFeature` below, each a pair of features with the reason it exists
// today: a new pair fails the lint, so it is either avoided or added here with its reason in the same change.
import js from '@eslint/js';
import boundaries from 'eslint-plugin-boundaries';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// [importing feature, imported feature] pairs allowed today.
const crossFeature = [
  // Views that compose other features' views: the main area mounts the pages, the server page its tabs and its
  // Overview, the dashboard the dialogs it opens. Their code loads lazily (components/lazy.tsx).
  ['frame', 'dashboard'],
  ['frame', 'server-page'],
  ['frame', 'app-settings'],
  ['frame', 'stop-later'],
  ['dashboard', 'create'],
  ['dashboard', 'import'],
  ['dashboard', 'migration'],
  ['server-page', 'overview'],
  ['server-page', 'console'],
  ['server-page', 'players'],
  ['server-page', 'settings'],
  ['server-page', 'backups'],
  ['server-page', 'schedule'],
  ['server-page', 'network'],
  ['server-page', 'mods'],
  // The update offer (gates) is shown in the title bar, the frame and the settings view.
  ['frame', 'gates'],
  ['app-settings', 'gates'],
  // Queries and texts one tab reads from another's folder: the player list (backups, settings), the server
  // page's header pieces and memory query (overview), the console's command label
  // in the Overview's texts (console), the backups' texts (schedule), the broadcast bar (players), a number rule of
  // the create form (stop-later).
  ['backups', 'players'],
  ['settings', 'players'],
  ['overview', 'server-page'],
  ['console', 'overview'],
  ['schedule', 'backups'],
  ['players', 'console'],
  ['stop-later', 'create'],
];

const featureRules = [];
for (const from of new Set(crossFeature.map(([importer]) => importer)))
  featureRules.push({
    from: [['feature', { feature: from }]],
    allow: crossFeature.filter(([importer]) => importer === from).map(([, imported]) => ['feature', { feature: imported }]),
  });

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    rules: {
      'no-empty': ['error', { allowEmptyCatch: true }],
      '@typescript-eslint/no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
  {
    // Node programs; the browser globals are those of the code they hand to the page.
    files: ['e2e/**', 'scripts/**', '*.config.{js,ts}'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks, boundaries },
    languageOptions: { globals: globals.browser },
    settings: {
      'import/resolver': { node: { extensions: ['.ts', '.tsx', '.js', '.json'] } },
      'boundaries/include': ['src/**/*'],
      'boundaries/elements': [
        // First match wins: a test file is a test wherever it lives.
        { type: 'test', pattern: ['src/**/*.test.ts', 'src/**/*.test.tsx'], mode: 'full' },
        { type: 'feature', pattern: 'src/features/*', mode: 'folder', capture: ['feature'] },
        { type: 'app', pattern: ['src/app', 'src/boot'], mode: 'folder' },
        { type: 'app', pattern: ['src/main.tsx'], mode: 'full' },
        { type: 'shared', pattern: ['src/lib', 'src/components', 'src/stores', 'src/instances', 'src/test', 'src/assets'], mode: 'folder' },
        { type: 'shared', pattern: ['src/*.css'], mode: 'full' },
      ],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'boundaries/no-unknown-files': 'error',
      'boundaries/element-types': [
        'error',
        {
          default: 'disallow',
          message: 'this import crosses a boundary between the folders of src/ (${file.type} to ${dependency.type} ${dependency.source}): see the layers in eslint.config.js',
          rules: [
            // Tests reach what they test, and the whole-page tests the features they drive.
            { from: ['test'], allow: ['app', 'feature', 'shared', 'test'] },
            { from: ['app'], allow: ['app', 'feature', 'shared'] },
            { from: ['shared'], allow: ['shared'] },
            { from: [['feature', { feature: '${from.feature}' }]], allow: [['feature', { feature: '${from.feature}' }]] },
            { from: ['feature'], allow: ['shared'] },
            ...featureRules,
          ],
        },
      ],
    },
  },
);
