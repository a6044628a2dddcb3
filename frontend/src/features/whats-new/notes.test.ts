import { describe, expect, it } from 'vitest';
import { fixture } from '../../test/fixtures';
import { boldRuns, findSection, noteItems, notesFor, whatsNewContent } from './notes';

const sample = `# Changelog

Preamble.

## [Unreleased]

## [0.1.0-beta.14] - 2026-08-30

Older.
`;

describe('release notes', () => {
  it('opens the running version’s section with its summary, then the heading Added and its bullets', () => {
    const { title, items } = whatsNewContent('running', '0.1.0-beta.21', null);
    expect(title).toBe("What's new in v0.1.0-beta.21");
    expect(items[0]).toEqual({
      kind: 'summary',
      text: 'Hostwarden now recovers a crashed, hung, or failed-to-load server on its own, and never restarts one you stopped on purpose.',
    });
    expect(items[1]).toEqual({ kind: 'heading', text: 'Added' });
    expect(items[2].kind).toBe('bullet');
  });

  it('falls back to the empty Unreleased section for a version without one', () => {
    expect(notesFor('0.0.0-dev')).toBe('');
    expect(whatsNewContent('running', '0.0.0-dev', null).items).toEqual([]);
    expect(whatsNewContent('running', '', null).title).toBe("What's new");
  });

  it('shows an offer from its own notes, and the running notes for the offer target without an offer', () => {
    const offer = fixture<Record<string, { version: string; notes: string | null }>>('window_events.json').AppUpdateAvailable;
    const { title, items } = whatsNewContent('offer', '0.1.0-beta.21', offer);
    expect(title).toBe("What's new in v0.1.0-beta.22");
    expect(items).toEqual([
      { kind: 'summary', text: 'Faster backups.' },
      { kind: 'heading', text: 'Fixed' },
      { kind: 'bullet', text: '**Bold** fix.' },
    ]);
    expect(whatsNewContent('offer', '0.1.0-beta.21', null).title).toBe("What's new in v0.1.0-beta.21");
  });

  it('does not match a version that only begins the same way', () => {
    expect(findSection(sample, '0.1.0-beta.1')).toBeNull();
    expect(findSection(sample, '0.1.0-beta.14')).toBe('Older.');
  });

  it('joins a bullet over three lines, ends it at a blank line, and never lets a heading absorb a line', () => {
    expect(noteItems('Summary\n- one\n  two\n  three\n\nafter\n### Fixed\nplain')).toEqual([
      { kind: 'summary', text: 'Summary' },
      { kind: 'bullet', text: 'one two three' },
      { kind: 'text', text: 'after' },
      { kind: 'heading', text: 'Fixed' },
      { kind: 'text', text: 'plain' },
    ]);
  });

  it.each([
    ['a **b** c **d**', [['a ', false], ['b', true], [' c ', false], ['d', true]]],
    ['x **y** z **rest', [['x ', false], ['y', true], [' z ', false], ['rest', true]]],
  ])('%s', (text, runs) => {
    expect(boldRuns(text).map((run) => [run.text, run.bold])).toEqual(runs);
  });
});
