// Waiting on another process (the program, its log, its files, the fake servers, the page): a condition polled
// until it holds or one budget has passed, failing with what was awaited. The budget is one a loaded machine (CI
// shares it with other builds) meets by far, so only a real fault crosses it; the page's own waits share it
// (launch.mjs).
import assert from 'node:assert/strict';

export const waitMs = 120_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Answers the first truthy answer of `check`. `what` names the awaited condition: a text, or a function that words
// it when the wait fails (with what was seen last, say).
export async function until(what, check, { everyMs = 50 } = {}) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const answer = await check();
    if (answer) return answer;
    if (Date.now() >= deadline) assert.fail(`timed out after ${waitMs} ms waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(everyMs);
  }
}
