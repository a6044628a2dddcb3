// Waiting on another process (the program, its log, its files, the fake servers): a condition polled a bounded
// number of times, failing with what was awaited.
import assert from 'node:assert/strict';

export async function until(what, check, { tries = 300, everyMs = 50 } = {}) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, everyMs));
  }
  assert.fail(`timed out waiting for ${what}`);
}
