// The front end's lint: ESLint's and typescript-eslint's recommended rules, the rules of hooks, and the import
// boundaries between the folders of src/ (scripts/test.sh runs it through `npm run lint`).
//
// The layers, each importing only itself and the layers below it:
// - `app` (src/app, src/boot, main.tsx): the root and the window frame (src/app/frame: title bar, sidebar, main
//   area), which mounts the pages, the gates, the stop-later dialog and What's new.
// - `page` (each folder of src/pages/): a view that composes the views of several features. The dashboard opens
//   the create, import and migration dialogs; the server page shows its header and the eight tabs. A page imports
//   its own files, the features and the shared layers, never another page.
// - `feature` (each folder of src/features/): one feature's views, commands and rules. It imports its own files
//   and the shared layers, never another feature or a page.
// - `shared` (lib, components, stores, instances, test, assets, the page-wide CSS): what several features need.
//   `instances` holds what every view of a server shows or does (the instance list, its operations, menu and chips,
//   the player roster, the broadcast bar); lib the transport, the query keys and small rules and texts (the app
//   settings, the running version, the machine's memory, the command label, the backup schedule line, form rules);
//   components the shared elements (among them the update's install confirmation); stores the zustand stores.
// When two features need one thing it moves down into a shared folder; when a view needs another feature's view
// it is composed one layer up (a page, or the frame). There is no exception list.
import js from '@eslint/js';
import boundaries from 'eslint-plugin-boundaries';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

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
        { type: 'page', pattern: 'src/pages/*', mode: 'folder', capture: ['page'] },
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
            { from: ['test'], allow: ['app', 'page', 'feature', 'shared', 'test'] },
            { from: ['app'], allow: ['app', 'page', 'feature', 'shared'] },
            { from: [['page', { page: '${from.page}' }]], allow: [['page', { page: '${from.page}' }]] },
            { from: ['page'], allow: ['feature', 'shared'] },
            { from: [['feature', { feature: '${from.feature}' }]], allow: [['feature', { feature: '${from.feature}' }]] },
            { from: ['feature'], allow: ['shared'] },
            { from: ['shared'], allow: ['shared'] },
          ],
        },
      ],
    },
  },
);
