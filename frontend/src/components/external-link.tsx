// A link to a page outside Hostwarden. The desktop window asks the shell to open it, so a browser that cannot be
// started reaches the page as a failure; a browser tab opens it in a tab of its own.
import { useState, type ReactNode } from 'react';
import { isDesktopShell, openLink } from '../lib/bridge';
import { toast } from '../lib/toast';

type Props = {
  href: string;
  className?: string;
  /** The error toast's text for a failure to open. */
  failure: (error: unknown) => string;
  children: ReactNode;
};

export function ExternalLink({ href, className, failure, children }: Props) {
  const [opening, setOpening] = useState(false);
  if (!isDesktopShell())
    return (
      <a className={className} href={href} target="_blank" rel="noopener">
        {children}
      </a>
    );
  const open = async () => {
    setOpening(true);
    try {
      await openLink(href);
    } catch (error) {
      toast('destructive', failure(error), { fix: true });
    } finally {
      setOpening(false);
    }
  };
  return (
    <button type="button" className={className} disabled={opening} onClick={() => void open()}>
      {children}
    </button>
  );
}
