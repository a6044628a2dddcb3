// Release notes from the embedded changelog: finding a version's section and turning it into items.
import changelog from './CHANGELOG.md?raw';

export type NoteItem = { kind: 'summary' | 'heading' | 'bullet' | 'text'; text: string };

/** The section of `version` ("## [<version>]" up to the next "## ["), or null when there is none. */
export function findSection(text: string, version: string): string | null {
  const lines = text.split(/\r?\n/);
  const start = lines.findIndex((line) => line.startsWith(`## [${version}]`));
  if (start < 0) return null;
  let end = start + 1;
  while (end < lines.length && !lines[end].startsWith('## [')) end++;
  return lines.slice(start + 1, end).join('\n').trim();
}

/** The notes of `version`: its own section, else the Unreleased one, else null. */
export function notesFor(version: string, text: string = changelog): string | null {
  return findSection(text, version) ?? findSection(text, 'Unreleased');
}

export function noteItems(text: string | null): NoteItem[] {
  if (!text) return [];
  const raw: string[] = [];
  let open = false;
  for (const untrimmed of text.split(/\r?\n/)) {
    const line = untrimmed.trim();
    if (line === '') {
      open = false;
      continue;
    }
    if (open && !line.startsWith('### ') && !line.startsWith('- ')) {
      raw[raw.length - 1] += ` ${line}`;
      continue;
    }
    raw.push(line);
    open = !line.startsWith('### ');
  }
  return raw.map((item, index) => {
    if (item.startsWith('### ')) return { kind: 'heading', text: item.slice(4) };
    if (index === 0) return { kind: 'summary', text: item };
    if (item.startsWith('- ')) return { kind: 'bullet', text: item.slice(2) };
    return { kind: 'text', text: item };
  });
}

/** A text split at every "**": every second piece is bold. */
export function boldRuns(text: string): { text: string; bold: boolean }[] {
  return text
    .split('**')
    .map((piece, index) => ({ text: piece, bold: index % 2 === 1 }))
    .filter((run) => run.text !== '');
}

/** What the dialog shows: its title and items. */
export function whatsNewContent(target: 'offer' | 'running', running: string, offer: { version: string; notes: string | null } | null, text: string = changelog) {
  const useOffer = target === 'offer' && offer !== null;
  const version = useOffer ? offer.version : running;
  const body = useOffer ? offer.notes : notesFor(running, text);
  return { title: version ? `What's new in v${version}` : "What's new", items: noteItems(body) };
}
