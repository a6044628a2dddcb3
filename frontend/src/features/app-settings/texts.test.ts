// The crash-report description names the host the program uploads to: the C++ build's endpoint setting.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { texts } from './texts';

describe('the crash-report description', () => {
  it('names the host of the build’s crash-report endpoint', () => {
    const cmake = readFileSync(resolve(process.cwd(), '..', 'app', 'CMakeLists.txt'), 'utf8');
    const host = process.env.HOSTWARDEN_CRASH_REPORT_HOST || /set\(HOSTWARDEN_CRASH_REPORT_HOST\s+"([^"]+)"/.exec(cmake)?.[1];
    expect(host).toBeTruthy();
    expect(texts.crashReports).toBe(
      `Off by default. When on, a crash report carrying no names, paths, or keys is sent to ${host} the next time you start Hostwarden.`,
    );
    expect(texts.crashReports).not.toContain(' hostwarden.invalid ');
  });
});
