// The PalDefender plug-in of one instance: status against the newest release, install, uninstall and where its
// configuration lives. Every change to the plug-in's files needs a stopped server.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ErrorAlert, Toggle } from '../../components/controls';
import { copyToClipboard } from '../../components/copy-field';
import { CardSkeleton, PageHeader, SectionCard } from '../../components/layout';
import { errorText } from '../../lib/result';
import { failureToast, toast } from '../../lib/toast';
import type { InstanceRow, State } from '../../lib/types.gen';
import { cachedState } from '../../instances/queries';
import { openConfirm } from '../../stores/confirm';
import { modsApi } from './api';
import { refreshPlugin, useModsCheckUpdate, useModsStatus, useModsVersions } from './queries';
import { configPath, releaseChip, statusBadge, statusBody, stopFirstText, uninstallText, updateLine } from './rules';
import { ZipDialog } from './zip-dialog';
import './mods.css';
import { ReasonedButton } from '../../components/reasoned-button';

const copyPath = (path: string) => copyToClipboard(path, 'Path copied', 'Could not copy. Select the path manually.');

export function ModsTab({ row, state }: { row: InstanceRow; state: State }) {
  const id = row.spec.id;
  const client = useQueryClient();
  const stopped = state.state === 'stopped';
  const lock = stopped ? undefined : stopFirstText;
  const status = useModsStatus(id);
  // The back end knows what this host's server can load; only a server that can is offered the plug-in.
  const gated = status.data?.server_loads_plugin === false;
  const installed = status.data?.status === 'installed' && !gated;
  const check = useModsCheckUpdate(id, installed);
  const versions = useModsVersions(status.isSuccess && !gated);
  const [keepConfig, setKeepConfig] = useState(true);
  const [zipOpen, setZipOpen] = useState(false);

  const installLatest = useMutation({
    mutationFn: () => modsApi.installLatest(id),
    onSuccess: () => void toast('success', 'PalDefender installed'),
    onError: (error) => void failureToast(error),
    onSettled: () => refreshPlugin(client, id),
  });
  const uninstall = useMutation({
    mutationFn: (keep: boolean) => modsApi.uninstall(id, keep),
    onSuccess: () => void toast('success', 'PalDefender removed'),
    onError: (error) => void failureToast(error),
    onSettled: () => refreshPlugin(client, id),
  });

  const stillStopped = () =>
    (cachedState(client, id) ?? state).state === 'stopped';
  const runInstallLatest = () => {
    if (stopped) installLatest.mutate();
  };
  const askUninstall = () => {
    if (!stopped) return;
    const keep = keepConfig;
    openConfirm({
      title: 'Uninstall PalDefender?',
      pre: uninstallText(keep),
      label: 'Uninstall',
      danger: true,
      onConfirm: () => {
        if (!stillStopped()) toast('destructive', stopFirstText);
        else uninstall.mutate(keep);
      },
    });
  };

  if (gated)
    return (
      <div className="mods-tab" data-testid="mods-tab">
        <div className="mods-gate" data-testid="mods-gate">
          <strong>Windows servers only</strong>
          <p className="muted">PalDefender ships no other build.</p>
        </div>
      </div>
    );

  const latest = versions.data?.[0];
  const checking = check.isFetching;
  let statusCard;
  if (status.isError)
    statusCard = (
      <ErrorAlert title="Failed to load PalDefender status">{errorText(status.error)}</ErrorAlert>
    );
  else if (status.isPending) statusCard = <CardSkeleton />;
  else {
    const badge = statusBadge(status.data, check.data);
    const body = statusBody(status.data, check.data !== undefined || check.isError);
    const line = installed && check.data ? updateLine(check.data) : null;
    statusCard = (
      <>
        <span className={`mods-badge mods-badge-${badge.tone}`} data-testid="mods-badge">
          {badge.text}
        </span>
        {body && <p>{body}</p>}
        {installed && (
          <div className="update-area">
            {check.isError && (
              <p>
                Update check failed. {errorText(check.error)}{' '}
                <button className="btn btn-small" disabled={checking} onClick={() => void check.refetch()}>
                  {checking ? 'Checking…' : 'Retry'}
                </button>
              </p>
            )}
            {line && <p data-testid="mods-update-line">{line.text}</p>}
            <button className="btn btn-small" disabled={checking} onClick={() => void check.refetch()}>
              {checking ? 'Checking…' : 'Check for updates'}
            </button>
            {line?.install && (
              <button className="btn btn-small btn-primary" title={lock} disabled={installLatest.isPending || !stopped} onClick={runInstallLatest}>
                {line.install}
              </button>
            )}
          </div>
        )}
      </>
    );
  }

  let chips;
  if (versions.isPending) chips = <p className="muted">Loading versions…</p>;
  else if (versions.isError) chips = <p className="muted">Could not load published versions.</p>;
  else
    chips = (
      <div className="chip-row">
        {versions.data.map((release, index) => (
          <span key={release.tag} className="chip">
            {releaseChip(release, index)}
          </span>
        ))}
      </div>
    );

  const installDir = row.spec.install_dir;
  return (
    <div className="mods-tab" data-testid="mods-tab">
      <PageHeader title="Mods" description="PalDefender install management." />
      <SectionCard title="PalDefender">{statusCard}</SectionCard>
      <SectionCard title="Install / uninstall">
        <span className="label">Published versions</span>
        {chips}
        <p className="muted small">This list is informational. Hostwarden installs the latest reviewed release only; use "Install from zip…" for a specific archive you already have.</p>
        <div className="row">
          <ReasonedButton className="btn btn-primary" reason={lock} disabled={!stopped || installLatest.isPending || !latest?.installable} onClick={runInstallLatest}>
            Install latest
          </ReasonedButton>
          <ReasonedButton className="btn" reason={lock} disabled={!stopped} onClick={() => setZipOpen(true)}>
            Install from zip…
          </ReasonedButton>
        </div>
        <p className="muted small">“Install latest” downloads from the author’s official GitHub (Brennisk/PalDefender), never re-hosted.</p>
        {status.data && status.data.status !== 'not_installed' && (
          <div className="row">
            <Toggle checked={keepConfig} onChange={setKeepConfig} label="Keep Config.json / Banlist.json on uninstall" />
            <span>Keep Config.json / Banlist.json on uninstall</span>
            <ReasonedButton className="btn btn-danger" reason={lock} disabled={!stopped} onClick={askUninstall}>
              Uninstall
            </ReasonedButton>
          </div>
        )}
      </SectionCard>
      {installDir && (
        <SectionCard title="Config files">
          {(['Config.json', 'Banlist.json'] as const).map((file) => (
            <div key={file} className="row config-row">
              <span>{file}</span>
              <span className="mono small">{configPath(installDir, file)}</span>
              <button className="btn btn-small" onClick={() => void copyPath(configPath(installDir, file))}>
                Copy path
              </button>
            </div>
          ))}
          <p className="muted small">Config.json includes the player whitelist. Hostwarden does not edit these in-app; open them directly.</p>
        </SectionCard>
      )}
      <p className="muted small">More mod sources coming: UE4SS and pak mods are on the roadmap.</p>
      <ZipDialog id={id} open={zipOpen} onOpenChange={setZipOpen} stopped={stopped} />
    </div>
  );
}
