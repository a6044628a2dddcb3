#!/usr/bin/env node
// The front end's budget: the gzip size of the production build's entry chunk (the chart library must stay out
// of it, in an asset of its own), and the time from the page's navigation to the first paint of the frame in the
// real program, headless, with the agreement already accepted.
//
//     node frontend/scripts/bench-frame.mjs [program] [runs]     (default build/debug/app/hostwarden, 10 runs)
import { readdirSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { launchBrowser, startProgram, stopProgram } from '../e2e/launch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, '../dist');
const program = resolve(process.argv[2] ?? resolve(here, '../../build/debug/app/hostwarden'));
const runs = Number(process.argv[3] ?? 10);

const html = readFileSync(join(dist, 'index.html'), 'utf8');
const entry = /<script type="module"[^>]*src="\/([^"]+)"/.exec(html)[1];
const entryText = readFileSync(join(dist, entry));
const entryGzip = gzipSync(entryText, { level: 9 }).length / 1024;
const chunks = readdirSync(join(dist, 'assets')).filter((name) => name.endsWith('.js'));
const chartChunk = chunks.find((name) => name !== entry.split('/').pop() && /recharts/.test(readFileSync(join(dist, 'assets', name), 'utf8')));
console.log(`entry chunk ${entry}: ${(entryText.length / 1024).toFixed(1)} KiB, ${entryGzip.toFixed(1)} KiB gzip (budget 250 KiB)`);
console.log(`chart library: ${chartChunk ? `its own asset ${chartChunk}` : 'in no asset (no view loads it yet)'}; in the entry: ${/recharts/.test(entryText) ? 'yes' : 'no'}`);

const home = mkdtempSync(join(tmpdir(), 'hostwarden-bench-frame-'));
const { child, url } = await startProgram(program, home);
const browser = await launchBrowser();
try {
  const first = await browser.newPage();
  await first.goto(url);
  await first.evaluate(() => globalThis.__hostwardenBridge.invoke('eula_accept'));
  const times = [];
  for (let i = 0; i < runs; i++) {
    // Each run a fresh page of the same tab's session: the key was traded once, the token stays in the tab.
    await first.evaluate(() => {
      window.__framePainted = null;
    });
    await first.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.querySelector('[data-testid="app-shell"]')) {
          requestAnimationFrame(() => (window.__framePainted = performance.now()));
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await first.reload();
    await first.waitForFunction(() => typeof window.__framePainted === 'number', null, { timeout: 10000 });
    times.push(await first.evaluate(() => window.__framePainted));
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`${runs} loads: first paint of the frame median ${median.toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms after navigation (budget 500 ms)`);
} finally {
  await browser.close();
  await stopProgram(child);
  rmSync(home, { recursive: true, force: true });
}
