// axe-core over the page as it stands: the rules of serious or critical impact it finds broken.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { waitMs } from './poll.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** One line per serious or critical violation on the page ("rule: help (targets)"); none when it passes. */
export async function seriousViolations(page) {
  // A toast on its way in or out is drawn half transparent for a moment, which axe reads as text without contrast:
  // the page is judged once every toast has arrived or gone (a loaded machine stretches that moment).
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('[data-sonner-toast]')].every((toast) => toast.dataset.mounted === 'true' && toast.dataset.removed !== 'true') &&
      document
        .getAnimations()
        .every(
          (animation) =>
            animation.playState !== 'running' ||
            animation.effect?.getTiming?.().iterations === Infinity ||
            !animation.effect?.target?.closest?.('[data-sonner-toaster]'),
        ),
    null,
    { timeout: waitMs },
  );
  // Evaluated through the browser's debugging protocol, which the page's content security policy does not govern.
  if (!(await page.evaluate(() => typeof globalThis.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const { violations } = await globalThis.axe.run(document, { resultTypes: ['violations'] });
    return violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => `${violation.id}: ${violation.help} (${violation.nodes.map((node) => node.target.join(' ')).join(', ')})`);
  });
}
