// "Create server": a name, an install root, the player limit, the lobby choice and, under Advanced, three ports.
import { zodResolver } from '@hookform/resolvers/zod';
import * as Dialog from '@radix-ui/react-dialog';
import { useMutation } from '@tanstack/react-query';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Controller, useForm } from 'react-hook-form';
import { DialogCloseButton, ErrorAlert, FieldError, Label, TextInput, Toggle } from '../../components/controls';
import { PathField } from '../../components/path-field';
import { errorText } from '../../lib/result';
import { describeError } from '../../lib/toast';
import { useSystemMemory } from '../../lib/system-memory';
import type { Spec } from '../../lib/types.gen';
import { createApi, useFreeSpace } from './api';
import { createDefaults, createRequest, createSchema, defaultInstallRoot, installRootHint, nameMax, portFields, type CreateForm } from './create-form';
import { useFocusReturn } from '../../components/focus-return';

export function CreateDialog({
  open,
  onOpenChange,
  onCreated,
  focusInstead,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreated: (spec: Spec) => void;
  /** Where focus goes on closing when the control that opened the dialog is gone (the empty state's button). */
  focusInstead?: () => HTMLElement | null;
}) {
  const returnFocus = useFocusReturn(open, focusInstead);
  const form = useForm<CreateForm>({ resolver: zodResolver(createSchema), defaultValues: createDefaults(''), mode: 'onSubmit', reValidateMode: 'onChange' });
  const [advanced, setAdvanced] = useState(false);
  const create = useMutation({ mutationFn: createApi.create });
  const { reset, setValue, getValues } = form;

  // Every opening starts afresh; the data folder's answer counts only while this opening lasts.
  useEffect(() => {
    if (!open) return;
    reset(createDefaults(''));
    setAdvanced(false);
    create.reset();
    let current = true;
    createApi.dataFolder().then(
      (folder) => {
        const root = defaultInstallRoot(folder);
        if (current && root && getValues('install_root') === '') setValue('install_root', root);
      },
      () => {},
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const root = form.watch('install_root');
  const name = form.watch('name');
  const free = useFreeSpace(root, name);
  const memory = useSystemMemory();
  const errors = form.formState.errors;

  const submit = form.handleSubmit((values) => {
    create.reset();
    create.mutate(createRequest(values), {
      onSuccess: (spec) => {
        onOpenChange(false);
        onCreated(spec);
      },
      onError: describeError,
    });
  });

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content onCloseAutoFocus={returnFocus} className="dialog dialog-form" data-testid="create-dialog">
          <Dialog.Title className="dialog-title">Create server</Dialog.Title>
          <Dialog.Description className="dialog-body">Ports default to automatic; expand Advanced to pin them.</Dialog.Description>
          <DialogCloseButton />
          <form className="form" onSubmit={submit} noValidate>
            <div className="field">
              <Label htmlFor="create-name">Name</Label>
              <TextInput id="create-name" autoFocus maxLength={nameMax} {...form.register('name')} />
              <FieldError message={errors.name?.message} />
            </div>
            <div className="field">
              <Label htmlFor="create-root">Install root</Label>
              <Controller
                control={form.control}
                name="install_root"
                render={({ field }) => (
                  <PathField id="create-root" directory title="Choose an install root" value={field.value} onChange={(value) => setValue('install_root', value, { shouldDirty: true, shouldValidate: true })} />
                )}
              />
              <p className="muted small" data-testid="install-root-hint">
                {installRootHint(free.data, memory.data)}
              </p>
              <FieldError message={errors.install_root?.message} />
            </div>
            <div className="field">
              <Label htmlFor="create-max">Max players</Label>
              <TextInput id="create-max" inputMode="numeric" {...form.register('max_players')} />
              <FieldError message={errors.max_players?.message} />
            </div>
            <div className="field field-row">
              <Label>Public lobby</Label>
              <Controller control={form.control} name="public_lobby" render={({ field }) => <Toggle label="Public lobby" checked={field.value} onChange={field.onChange} />} />
            </div>
            <button type="button" className="btn btn-quiet collapsible-head" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
              {advanced ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />} Advanced
            </button>
            {advanced && (
              <div className="form-grid-3">
                {(
                  [
                    ['game', 'Game port'],
                    ['query', 'Query port'],
                    ['rest', 'REST port'],
                  ] as const
                ).map(([field, label]) => (
                  <div className="field" key={field}>
                    <Label htmlFor={`create-${field}`}>{label}</Label>
                    {/* The port rule judges the three together: a change to one re-checks the others (after a first submit). */}
                    <TextInput id={`create-${field}`} inputMode="numeric" placeholder="Auto" {...form.register(field, { deps: portFields.filter((other) => other !== field) })} />
                    <FieldError message={errors[field]?.message} />
                  </div>
                ))}
              </div>
            )}
            {create.isError && (
              <ErrorAlert title="Could not create the server">{errorText(create.error)}</ErrorAlert>
            )}
            <div className="dialog-actions">
              <button type="submit" className="btn btn-primary" disabled={create.isPending}>
                Create
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
