// "Import existing server": adopt a PalServer install where it lies, then show what the import kept and forced.
import { zodResolver } from '@hookform/resolvers/zod';
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation } from '@tanstack/react-query';
import { Download } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Controller, useForm } from 'react-hook-form';
import { DialogCloseButton, ErrorAlert, FieldError, Label, TextInput, Toggle } from '../../components/controls';
import { PathField } from '../../components/path-field';
import { isDesktopShell, openDialog } from '../../lib/bridge';
import { commands } from '../../lib/commands.gen';
import { errorText, unwrap } from '../../lib/result';
import type { ImportInstanceReq, ImportReportDto } from '../../lib/types.gen';
import { describeError } from '../../lib/toast';
import { adoptedText, importDefaults, importRequest, importSchema, type ImportForm } from './import-form';
import { useFocusReturn } from '../../components/focus-return';

const pickerTitle = 'Choose an existing PalServer install';
const importInstance = (req: ImportInstanceReq) => unwrap(commands.instanceImport(req));

function Stepper({ step }: { step: 1 | 2 }) {
  return (
    <div className="stepper" aria-label={`Step ${step} of 2`}>
      <span className={step === 1 ? 'step-dot step-current' : 'step-dot'} />
      <span className={step === 2 ? 'step-dot step-current' : 'step-dot'} />
      <span className="muted small">Step {step} of 2</span>
    </div>
  );
}

function Report({ report, onDone }: { report: ImportReportDto; onDone: () => void }) {
  return (
    <div data-testid="import-report">
      <Dialog.Title className="dialog-title">“{report.spec.name}” imported</Dialog.Title>
      <Dialog.Description className="dialog-body">{adoptedText(report.adopted_settings)}</Dialog.Description>
      {report.warnings.length > 0 && (
        <div className="alert alert-warning">
          <div className="alert-title">Warnings</div>
          <ul>
            {report.warnings.map((warning, index) => (
              <li key={index}>{warning}</li>
            ))}
          </ul>
        </div>
      )}
      {report.forced_keys.length > 0 && (
        <div>
          <h3 className="section-title">Forced settings</h3>
          <p className="mono small">{report.forced_keys.join(', ')}</p>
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

export function ImportDialog({ open, onOpenChange, onImported }: { open: boolean; onOpenChange: (open: boolean) => void; onImported: () => void }) {
  const returnFocus = useFocusReturn(open);
  const form = useForm<ImportForm>({ resolver: zodResolver(importSchema), defaultValues: importDefaults, mode: 'onSubmit', reValidateMode: 'onChange' });
  const run = useMutation({ mutationFn: importInstance });
  const [report, setReport] = useState<ImportReportDto | null>(null);
  const errors = form.formState.errors;
  useEffect(() => {
    if (!open) return;
    form.reset(importDefaults);
    setReport(null);
    run.reset();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const setPath = (value: string) => form.setValue('path', value, { shouldDirty: true, shouldValidate: true });
  const pick = async () => {
    if (!isDesktopShell()) return;
    try {
      const current = form.getValues('path').trim();
      const chosen = await openDialog({ directory: true, multiple: false, title: pickerTitle, defaultPath: current || undefined });
      if (typeof chosen === 'string') setPath(chosen);
    } catch {
      // A failed picker changes nothing.
    }
  };
  const submit = form.handleSubmit((values) => {
    run.reset();
    run.mutate(importRequest(values), {
      onSuccess: (answer) => {
        setReport(answer);
        onImported();
      },
      onError: describeError,
    });
  });

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog dialog-form" data-testid="import-dialog">
          <Stepper step={report ? 2 : 1} />
          <DialogCloseButton />
          {report ? (
            <Report report={report} onDone={() => onOpenChange(false)} />
          ) : (
            <form className="form" onSubmit={submit} noValidate>
              <Dialog.Title className="dialog-title">Import existing server</Dialog.Title>
              <Dialog.Description className="dialog-body">
                Adopts an existing PalServer install where it already sits. Nothing is downloaded and nothing is reinstalled.
              </Dialog.Description>
              <button type="button" className="pick-area" onClick={pick}>
                <Download size={20} aria-hidden />
                <span>Click to choose a server folder</span>
                <span className="muted small">Hostwarden adopts the install where it is and keeps its existing settings.</span>
              </button>
              <div className="field">
                <Label htmlFor="import-path">Install path</Label>
                <Controller
                  control={form.control}
                  name="path"
                  render={({ field }) => <PathField id="import-path" directory title={pickerTitle} placeholder="/home/you/PalServer" value={field.value} onChange={setPath} autoFocus />}
                />
                <FieldError message={errors.path?.message} />
              </div>
              <div className="field">
                <Label htmlFor="import-name">Name (optional)</Label>
                <TextInput id="import-name" placeholder="Defaults to the folder name" {...form.register('name')} />
                <FieldError message={errors.name?.message} />
              </div>
              <div className="field field-row">
                <Label>Public lobby</Label>
                <Controller control={form.control} name="public_lobby" render={({ field }) => <Toggle label="Public lobby" checked={field.value} onChange={field.onChange} />} />
              </div>
              {run.isError && (
                <ErrorAlert title="Could not import the server">{errorText(run.error)}</ErrorAlert>
              )}
              <div className="dialog-actions">
                <button type="submit" className="btn btn-primary" disabled={run.isPending}>
                  Import
                </button>
              </div>
            </form>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
