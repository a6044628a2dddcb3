import '@fontsource-variable/geist';
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/app';
import { Channel, invoke, listen } from './lib/bridge';

// For diagnostics and the end-to-end test: the page's own bridge, which any script of the page could reach anyway.
Object.assign(globalThis, { __hostwardenBridge: { Channel, invoke, listen } });

// The first render replaces the boot splash inside #root.
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
