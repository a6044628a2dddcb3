// Moves a co-op world into a stopped server: choose the save, review the plan, read the report.
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { DialogCloseButton, Toggle } from '../../components/controls';
import { PathField } from '../../components/path-field';
import { queryKeys } from '../../lib/query-keys';
import type { InstanceRow, MigrationPlanDto, MigrationReportDto } from '../../lib/types.gen';
import { describeError, toast } from '../../lib/toast';
import { useCurrentState } from '../../instances/queries';
import { coopSavesQuery, migrationApi } from './api';
import { filesText, hostGuidGuidance, lastComponent, modifiedText, partialNotice, repairTools, saveSize } from './texts';
import { useFocusReturn } from '../../components/focus-return';

const hostGuidHeading = 'Host character needs a GUID fix after migration';
// The report's own guidance is the back end's text (it also tells of the undo copy), so the plan does not claim
// to quote it.
export const hostGuidLead = 'After migration, before anyone logs in:';

function SaveList({ dir, onPick }: { dir: string; onPick: (path: string) => void }) {
  const search = useQuery(coopSavesQuery);
  if (search.data === undefined) {
    if (search.isError) return <p className="muted small">Could not scan for co-op saves. Enter the save directory manually below.</p>;
    return <p className="muted small">Looking for co-op saves…</p>;
  }
  const { saves, stop_reason } = search.data;
  if (saves.length === 0) return <p className="muted small">{stop_reason === null ? 'No co-op saves found in the default location.' : partialNotice(search.data)}</p>;
  return (
    <div className="save-list" data-testid="coop-saves">
      {saves.map((save) => (
        <button type="button" key={save.path} className={save.path === dir ? 'save-item save-item-picked' : 'save-item'} aria-pressed={save.path === dir} onClick={() => onPick(save.path)}>
          <span className="save-name">{save.world_name || save.world_guid}</span>
          <span className="muted small">
            {modifiedText(save.modified_ms)} · {saveSize(save.size_bytes)}
          </span>
        </button>
      ))}
      {stop_reason !== null && <p className="muted small">{partialNotice(search.data)}</p>}
    </div>
  );
}

function HostGuidPanel({ plan, acknowledged, onAcknowledge }: { plan: MigrationPlanDto; acknowledged: boolean; onAcknowledge: (on: boolean) => void }) {
  const guidance = hostGuidGuidance(plan.target_dir);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(guidance);
      toast('success', 'Instructions copied');
    } catch {
      toast('destructive', 'Could not copy. Select the text above manually.');
    }
  };
  return (
    <div className="alert alert-warning" data-testid="host-guid-panel">
      <div className="alert-title">{hostGuidHeading}</div>
      <p>{hostGuidLead}</p>
      <p className="small">{guidance}</p>
      <ul>
        {repairTools.map((tool) => (
          <li key={tool.href}>
            <a href={tool.href} target="_blank" rel="noopener">
              {tool.name}
            </a>
          </li>
        ))}
      </ul>
      <div className="field-row">
        <button type="button" className="btn btn-small" onClick={() => void copy()}>
          Copy instructions
        </button>
        <label className="field-row">
          <Toggle label="I understand" checked={acknowledged} onChange={onAcknowledge} /> I understand
        </label>
      </div>
    </div>
  );
}

function Report({ report, onDone }: { report: MigrationReportDto; onDone: () => void }) {
  return (
    <div className="form" data-testid="migration-report">
      <p>
        {filesText(report.files_copied)} copied into world <code>{report.world_guid}</code>.
      </p>
      {report.worldoption_removed && <p>The migrated WorldOption.sav was backed up and removed so it stops overriding PalWorldSettings.ini.</p>}
      {report.pre_backup && (
        <p>
          The world that was there before is backed up at <code>{lastComponent(report.pre_backup)}</code>.
        </p>
      )}
      {report.game_user_settings_created && <p>GameUserSettings.ini did not exist yet and was created.</p>}
      {report.host_guid_issue && report.guidance && (
        <div className="alert alert-warning">
          <div className="alert-title">{hostGuidHeading}</div>
          <p className="small">{report.guidance}</p>
        </div>
      )}
      <div className="dialog-actions">
        <button className="btn btn-primary" onClick={onDone}>
          Done
        </button>
      </div>
    </div>
  );
}

export function MigrationWizard({ row, onClose }: { row: InstanceRow; onClose: () => void }) {
  const returnFocus = useFocusReturn(true);
  const client = useQueryClient();
  const id = row.spec.id;
  const name = row.spec.name;
  const stopped = useCurrentState(row).state === 'stopped';
  const [step, setStep] = useState<1 | 2 | 3>(1);
  const [dir, setDir] = useState('');
  const [plan, setPlan] = useState<MigrationPlanDto | null>(null);
  const [report, setReport] = useState<MigrationReportDto | null>(null);
  const [acknowledged, setAcknowledged] = useState(false);
  const preflight = useMutation({ mutationFn: (source: string) => migrationApi.preflight(id, source) });
  const execute = useMutation({ mutationFn: (source: string) => migrationApi.execute(id, source) });

  const proceed = () =>
    preflight.mutate(dir, {
      onSuccess: (answer) => {
        setPlan(answer);
        setAcknowledged(false);
        setStep(2);
      },
      onError: describeError,
    });
  const migrate = () =>
    execute.mutate(dir, {
      onSuccess: (answer) => {
        setReport(answer);
        setStep(3);
        for (const key of [queryKeys.instancesList, queryKeys.backupsList(id), queryKeys.settingsDetail(id), queryKeys.worldOption(id)])
          void client.invalidateQueries({ queryKey: key });
      },
      onError: describeError,
    });

  let body;
  if (!stopped)
    body = (
      <div className="form">
        <div className="alert alert-error" role="alert">
          <div className="alert-title">Server must be stopped first</div>
          <div>
            Stop “{name}” before migrating a co-op save into it.
          </div>
        </div>
        <div className="dialog-actions">
          <button className="btn" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    );
  else if (step === 1)
    body = (
      <div className="form" data-testid="migration-step-1">
        <SaveList dir={dir} onPick={setDir} />
        <div className="field">
          <label className="label" htmlFor="migration-dir">
            Save directory
          </label>
          <PathField id="migration-dir" directory title="Choose a co-op save directory" placeholder="/home/you/.local/share/Steam/steamapps/compatdata/1623730/pfx/drive_c/users/steamuser/AppData/Local/Pal/Saved/SaveGames/<steamid64>/<guid>" value={dir} onChange={setDir} />
        </div>
        <div className="dialog-actions">
          <button className="btn btn-primary" disabled={dir.trim() === '' || preflight.isPending} onClick={proceed}>
            Continue
          </button>
        </div>
      </div>
    );
  else if (step === 2 && plan)
    body = (
      <div className="form" data-testid="migration-step-2">
        <p>
          {filesText(plan.file_count)} · {saveSize(plan.required_bytes)}
          {plan.target_exists && <> An existing world at the target will be backed up first.</>}
        </p>
        <ul className="plan-actions">
          {plan.actions.map((action, index) => (
            <li key={index}>{action}</li>
          ))}
        </ul>
        {plan.host_guid_issue && <HostGuidPanel plan={plan} acknowledged={acknowledged} onAcknowledge={setAcknowledged} />}
        <div className="dialog-actions">
          <button
            className="btn"
            disabled={execute.isPending}
            onClick={() => {
              setAcknowledged(false);
              setStep(1);
            }}
          >
            Back
          </button>
          <button className="btn btn-primary" disabled={execute.isPending || (plan.host_guid_issue && !acknowledged)} onClick={migrate}>
            Migrate
          </button>
        </div>
      </div>
    );
  else if (report) body = <Report report={report} onDone={onClose} />;

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog dialog-form" data-testid="migration-wizard" aria-describedby={undefined}>
          <Dialog.Title className="dialog-title">Migrate co-op save into “{name}”</Dialog.Title>
          <DialogCloseButton />
          {stopped && (
            <div className="stepper" role="img" aria-label={`Step ${step} of 3`}>
              {[1, 2, 3].map((dot) => (
                <span key={dot} className={dot <= step ? 'step-dot step-current' : 'step-dot'} />
              ))}
            </div>
          )}
          {body}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
