import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatchStops } from './multi-stop';
import { announceCaption, dialogTitle, durationText, messagePlaceholder, minutesSchema, previewText, submitText } from './stop-later-form';

afterEach(() => vi.useRealTimers());

describe('stop-later texts', () => {
  it.each([
    [90, '1 hour 30 minutes'],
    [60, '1 hour'],
    [1440, '24 hours'],
    [1, '1 minute'],
    [121, '2 hours 1 minute'],
    [5, '5 minutes'],
  ])('%s minutes read %s', (minutes, text) => expect(durationText(minutes)).toBe(text));

  it.each([
    ['5', '', 'Server shutting down in 5 minutes', 'Stop in 5 min'],
    ['90', 'Patch day', 'Server shutting down in 1 hour 30 minutes - Patch day', 'Stop in 90 min'],
    ['', '   ', 'Server shutting down in 5 minutes', 'Stop in 5 min'],
    ['0', '', 'Server shutting down in 5 minutes', 'Stop in 0 min'],
    ['abc', '', 'Server shutting down in 5 minutes', 'Stop in abc min'],
  ])('minutes %j and message %j preview and label as shown', (minutes, message, preview, label) => {
    expect(previewText(minutes, message)).toBe(preview);
    expect(submitText(minutes)).toBe(label);
  });

  it('words the title, the placeholder and the caption', () => {
    expect([dialogTitle(1), dialogTitle(3)]).toEqual(['Schedule a stop', 'Schedule a stop for 3 servers']);
    expect(messagePlaceholder('')).toBe('Server shutting down in 5 minutes');
    expect(announceCaption(false)).toBe('Only the final 30-second shutdown notice will be shown.');
    expect(announceCaption(true)).toContain('30, 10, 5, 2 and 1-minute marks');
  });

  it.each([
    ['1', null],
    ['1440', null],
    [' 30 ', null],
    ['1441', 'Must be between 1 and 1440 minutes'],
    ['0', 'Must be between 1 and 1440 minutes'],
    ['', 'Must be a whole number'],
    ['2.5', 'Must be a whole number'],
  ])('minutes %j: %s', (text, message) => {
    const result = minutesSchema.safeParse(text);
    expect(result.success ? null : result.error.issues[0].message).toBe(message);
  });
});

describe('a stop for several servers', () => {
  it('sends 300 ms apart; Cancel drops the unsent and calls off only what this submit armed', async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const cancelled: string[] = [];
    let finishB: (() => void) | null = null;
    const batch = dispatchStops(['a', 'b', 'c', 'd'], {
      stopIn: (id) => {
        sent.push(id);
        if (id === 'a') return Promise.resolve(true);
        if (id === 'c') return Promise.reject(new Error('not running'));
        return new Promise((resolve) => (finishB = () => resolve(true)));
      },
      cancel: (id) => cancelled.push(id),
      onError: () => {},
    });
    await vi.advanceTimersByTimeAsync(650);
    expect(sent).toEqual(['a', 'b', 'c']);
    batch.cancel();
    // a armed: called off; b still answering: called off once it is armed; c failed: its server's stop, if
    // another view armed one, is left alone; d never went out.
    expect(cancelled).toEqual(['a']);
    finishB!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toEqual(['a', 'b', 'c']);
    expect(cancelled).toEqual(['a', 'b']);
    batch.cancel();
    expect(cancelled).toEqual(['a', 'b']);
  });
});
