import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackupInfoDto, ScheduledTaskDto } from '../../lib/types.gen';
import { restorePollMs, restoreTimeoutText, restoreWaitMs, runRestore, type RestoreSteps } from './restore-sequence';
import { scheduleSummary } from '../../lib/backup-schedule';
import { archiveSize, fileName } from './texts';

const report = { files_verified: 3, world_guid: 'W', pre_restore_dir: null, restored_config_dir: null };

function steps(over: Partial<RestoreSteps> & { stopsAfterMs?: number } = {}) {
  const log: string[] = [];
  let stoppedAt: number | null = null;
  const s: RestoreSteps = {
    running: () => true,
    stop: async () => {
      log.push('stop');
      stoppedAt = Date.now() + (over.stopsAfterMs ?? 0);
    },
    liveStopped: () => false,
    listedStopped: async () => {
      log.push('list');
      return stoppedAt !== null && Date.now() >= stoppedAt;
    },
    restore: async () => {
      log.push('restore');
      return report;
    },
    start: async () => void log.push('start'),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    ...over,
  };
  return { s, log };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('restore sequence', () => {
  it('restores a stopped instance at once, without stop or start', async () => {
    const { s, log } = steps({ running: () => false });
    expect(await runRestore(s)).toEqual({ report, error: null, startError: null });
    expect(log).toEqual(['restore']);
  });

  it('stops a running instance, polls every 250 ms until it is stopped, restores and starts it again', async () => {
    const { s, log } = steps({ stopsAfterMs: 3000 });
    const done = runRestore(s);
    await vi.advanceTimersByTimeAsync(3000);
    expect(await done).toEqual({ report, error: null, startError: null });
    expect(log.filter((step) => step === 'list')).toHaveLength(3000 / restorePollMs + 1);
    expect(log.filter((step) => step !== 'list')).toEqual(['stop', 'restore', 'start']);
  });

  it('ends the wait on the live state without a list read', async () => {
    const { s, log } = steps({ liveStopped: () => true });
    await runRestore(s);
    expect(log).toEqual(['stop', 'restore', 'start']);
  });

  it('gives up after 120 s without restoring or starting', async () => {
    const { s, log } = steps({ stopsAfterMs: restoreWaitMs + 10_000 });
    const done = runRestore(s);
    await vi.advanceTimersByTimeAsync(restoreWaitMs);
    expect(await done).toEqual({ report: null, error: restoreTimeoutText, startError: null });
    expect(log).not.toContain('restore');
    expect(log).not.toContain('start');
  });

  it('starts the server again after a refused restore, and reports a failed start apart', async () => {
    const { s, log } = steps({
      restore: async () => {
        throw new Error('The archive is outside the backup folder.');
      },
      start: async () => {
        log.push('start');
        throw new Error('');
      },
    });
    expect(await runRestore(s)).toEqual({
      report: null,
      error: 'The archive is outside the backup folder.',
      startError: 'Restore finished, but the server failed to start back up',
    });
    expect(log.filter((step) => step !== 'list')).toEqual(['stop', 'start']);
  });

  it('leaves the server alone after a failed stop', async () => {
    const { s, log } = steps({
      stop: async () => {
        throw new Error('stop refused');
      },
    });
    expect(await runRestore(s)).toEqual({ report: null, error: 'stop refused', startError: null });
    expect(log).toEqual([]);
  });
});

describe('backup texts', () => {
  const entry = (archive_bytes: number | null, total_bytes: number | null = 5) => ({ archive_bytes, total_bytes }) as BackupInfoDto;
  it.each([
    [entry(1_048_063), '1023 KB'],
    [entry(1_048_064), '1.0 MB'],
    [entry(1_073_741_823), '1024.0 MB'],
    [entry(1_073_741_824), '1.0 GB'],
    [entry(null, 2048), '2 KB'],
    [entry(null, null), '—'],
  ])('%j reads %s', (e, text) => expect(archiveSize(e)).toBe(text));

  it.each(['/b/alpha/x.zip', 'C:\\b\\alpha\\x.zip'])('the file of %s is x.zip', (path) => expect(fileName(path)).toBe('x.zip'));

  const task = (cron: string, enabled = true, action: 'Backup' | 'Restart' = 'Backup') => ({ id: 't', cron, enabled, action }) as ScheduledTaskDto;
  it.each<[ScheduledTaskDto[], string]>([
    [[task('30 3 * * *')], 'Daily at 03:30'],
    [[task('0 */6 * * *')], 'Cron 0 */6 * * *'],
    [[task('60 3 * * *')], 'Cron 60 3 * * *'],
    [[task('30 3 * * *', false)], 'Not scheduled'],
    [[task('30 3 * * *', true, 'Restart'), task('5 22 * * *')], 'Daily at 22:05'],
    [[], 'Not scheduled'],
  ])('%j summarises as %s', (tasks, text) => expect(scheduleSummary(tasks)).toBe(text));
});
