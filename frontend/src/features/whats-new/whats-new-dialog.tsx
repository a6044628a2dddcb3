// The release notes of the running or the offered version.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { X } from 'lucide-react';
import { useUpdateStore } from '../../stores/update-store';
import { appVersionQuery } from '../../lib/app-version';
import { boldRuns, whatsNewContent, type NoteItem } from './notes';
import { useFocusReturn } from '../../components/focus-return';

function Runs({ text }: { text: string }) {
  return (
    <>
      {boldRuns(text).map((run, index) => (run.bold ? <strong key={index}>{run.text}</strong> : <span key={index}>{run.text}</span>))}
    </>
  );
}

function Item({ item, first }: { item: NoteItem; first: boolean }) {
  switch (item.kind) {
    case 'summary':
      return <p className="note-summary"><Runs text={item.text} /></p>;
    case 'heading':
      return <h3 className={first ? 'note-heading first' : 'note-heading'}>{item.text}</h3>;
    case 'bullet':
      return <p className="note-bullet">• <Runs text={item.text} /></p>;
    case 'text':
      return <p className="note-text"><Runs text={item.text} /></p>;
  }
}

export function WhatsNewDialog() {
  const open = useUpdateStore((s) => s.whatsNewOpen);
  const returnFocus = useFocusReturn(open);
  const target = useUpdateStore((s) => s.whatsNewTarget);
  const offer = useUpdateStore((s) => s.available);
  const version = useQuery({ ...appVersionQuery, enabled: open });
  const { title, items } = whatsNewContent(target, version.data ?? '', offer);
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && useUpdateStore.getState().closeWhatsNew()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog whats-new" data-testid="whats-new" aria-describedby={undefined}>
          <Dialog.Title className="dialog-title">{title}</Dialog.Title>
          {/* The body scrolls when the notes are long: it takes focus so the keyboard can scroll it too. */}
          <div className="whats-new-body" tabIndex={0} role="region" aria-label="Release notes">
            {items.length === 0 ? <p className="note-text">No release notes for this version yet.</p> : items.map((item, index) => <Item key={index} item={item} first={index === 0} />)}
          </div>
          <Dialog.Close className="icon-button dialog-close" aria-label="Close">
            <X size={14} />
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
