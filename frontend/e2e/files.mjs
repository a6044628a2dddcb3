// Files the end-to-end tests lay out before the program starts, and the fake game server next to the program.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

// Writes `text` at `path`, making its folders first.
export function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// The fake game server of the build `program` belongs to, unless FAKE_PALSERVER_BIN names another.
export function fakeServerOf(program) {
  return process.env.FAKE_PALSERVER_BIN ?? (program && join(dirname(program), '..', 'tools', 'fake-palserver', 'fake-palserver'));
}
