// Until this build's agreement is accepted, the gate stands in for the whole window.
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useRef, type ReactNode } from 'react';
import { queryKeys } from '../../lib/query-keys';
import { toast } from '../../lib/toast';
import { ExternalLink } from '../../components/external-link';
import { appSettingsQuery } from '../../lib/app-settings';
import { gatesApi } from './api';

/** The agreement page; the desktop shell opens it in the system browser, a tab opens a new tab. */
export const eulaUrl = 'https://hostwarden.invalid/eula';

export const keyTerms = [
  'Your server installs, saves, backups and settings stay on this machine — Hostwarden does not host or upload them.',
  'Backup and restore are best-effort. Keep your own independent copies of any save you cannot afford to lose.',
  'Installing an update always requires your explicit action; Hostwarden never updates in the middle of a session.',
  'Beyond the consumer guarantees that always apply, the software is provided "as is" and liability is capped.',
];

export function EulaGate({ children }: { children: ReactNode }) {
  const settings = useQuery(appSettingsQuery);
  if (settings.isPending) return null;
  if (settings.data && !settings.data.eula_acceptance_required) return <>{children}</>;
  return <Gate />;
}

function Gate() {
  const client = useQueryClient();
  // The focus starts on the terms: on Exit, a stray Enter would end the program (and stop its servers) at once.
  const termsRef = useRef<HTMLDivElement>(null);
  const accept = useMutation({
    mutationFn: gatesApi.eulaAccept,
    onSuccess: (settings) => client.setQueryData(queryKeys.appSettings, settings),
    onError: () => toast('destructive', 'Could not record EULA acceptance'),
  });
  return (
    <Dialog.Root open>
      <Dialog.Portal>
        <Dialog.Content
          className="gate"
          data-testid="eula-gate"
          aria-describedby="eula-intro"
          onEscapeKeyDown={(event) => event.preventDefault()}
          onPointerDownOutside={(event) => event.preventDefault()}
          onInteractOutside={(event) => event.preventDefault()}
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            termsRef.current?.focus();
          }}
        >
          <div className="gate-column">
            <Dialog.Title className="gate-title">Accept the Hostwarden EULA to continue</Dialog.Title>
            <p id="eula-intro" className="muted">
              Please review the key terms below before you use Hostwarden.
            </p>
            <div className="key-terms" ref={termsRef} tabIndex={0} role="region" aria-label="Key terms">
              <div className="caption">Key terms</div>
              <ul>
                {keyTerms.map((term) => (
                  <li key={term}>{term}</li>
                ))}
              </ul>
            </div>
            <ExternalLink className="btn btn-small" href={eulaUrl} failure={() => 'Could not open the EULA'}>
              Read the full EULA
            </ExternalLink>
            <div className="gate-actions">
              <button className="btn" onClick={() => void gatesApi.shutdown()}>
                Exit
              </button>
              <button className="btn btn-primary" disabled={accept.isPending} onClick={() => accept.mutate()}>
                Accept
              </button>
            </div>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
