// The application settings: one form saved as a whole, and the actions beside it (test notification, update
// check, What's new, theme, folders, links).
import { zodResolver } from '@hookform/resolvers/zod';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { ExternalLink as ExternalLinkIcon } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Controller, useForm, type UseFormReturn } from 'react-hook-form';
import { ChoiceGroup, TextInput, Toggle } from '../../components/controls';
import { CopyField } from '../../components/copy-field';
import { ExternalLink } from '../../components/external-link';
import { PageHeader, SectionCard } from '../../components/layout';
import { PathField } from '../../components/path-field';
import { commands } from '../../lib/commands.gen';
import { queryKeys } from '../../lib/query-keys';
import { errorText, unwrap } from '../../lib/result';
import type { AppSettingsDto } from '../../lib/types.gen';
import { toast } from '../../lib/toast';
import { useUpdateStore } from '../../stores/update-store';
import { appSettingsQuery, dataFolderQuery, logsDirQuery } from '../../lib/app-settings';
import { useTheme, type Theme } from '../../components/theme';
import { keepToastsAbove } from '../../components/toaster';
import { openInstallConfirmation } from '../../components/install-confirmation';
import { useInstancesList } from '../../instances/queries';
import { formValues, settingsSchema, settingsToSave, unsavedText, webhookPlaceholder, type SettingsForm } from './settings-form';
import { checkLine, checkOutcome, outcomeToast, type CheckOutcome } from './update-check';
import { links, texts } from './texts';
import { toastTestAnswer } from '../../lib/notify-test';

const messageOr = (error: unknown, fallback: string) => errorText(error) || fallback;

function Row({ label, description, error, children }: { label: string; description?: ReactNode; error?: string; children: ReactNode }) {
  return (
    <div className="app-setting-row">
      <div className="app-setting-main">
        <div className="app-setting-text">
          <div className="app-setting-label">{label}</div>
          {description && <div className="muted small">{description}</div>}
        </div>
        <div className="app-setting-control">{children}</div>
      </div>
      {error && <p className="field-error">{error}</p>}
    </div>
  );
}

function useReveal(fallback: string) {
  return useMutation({ mutationFn: (path: string) => unwrap(commands.pathReveal(path)), onError: (error) => toast('destructive', messageOr(error, fallback), { fix: true }) });
}

function Switch({ form, name, label }: { form: UseFormReturn<SettingsForm>; name: keyof SettingsForm; label: string }) {
  return <Controller control={form.control} name={name} render={({ field }) => <Toggle label={label} checked={field.value as boolean} onChange={field.onChange} />} />;
}

function NumberField({ form, name, label }: { form: UseFormReturn<SettingsForm>; name: 'keep_last' | 'metrics_retention_days' | 'update_check_minutes'; label: string }) {
  return <TextInput className="input-number" inputMode="numeric" aria-label={label} {...form.register(name)} />;
}

function UpdatesSection({ form, loaded }: { form: UseFormReturn<SettingsForm>; loaded: AppSettingsDto }) {
  const [last, setLast] = useState<CheckOutcome | null>(null);
  const [checkedAt, setCheckedAt] = useState<Date | null>(null);
  const available = useUpdateStore((s) => s.available);
  const install = useUpdateStore((s) => s.install);
  const rows = useInstancesList().data;
  const beta = form.watch('beta_channel');
  const channelUnsaved = beta !== (loaded.beta_channel ?? false);
  const check = useMutation({
    mutationFn: async () => {
      const result = await commands.appUpdateCheck();
      return checkOutcome(result.status === 'ok' ? { ok: true, answer: result.data } : { ok: false, message: result.error, kind: result.kind });
    },
    onSuccess: (outcome) => {
      setLast(outcome);
      const shown = outcomeToast(outcome);
      toast(shown.kind, shown.text);
      if (outcome.kind === 'available') useUpdateStore.getState().setAvailable({ version: outcome.version, notes: outcome.notes });
      if (outcome.kind === 'current') useUpdateStore.getState().setAvailable(null);
      if (outcome.kind !== 'failed') setCheckedAt(new Date());
    },
  });
  const installing = !!install && install.phase !== 'failed' && install.phase !== 'readyToRestart';
  const line = checkLine({ installing, checking: check.isPending, channelUnsaved, last, available: available?.version ?? null, checkedAt });
  return (
    <SectionCard title="Updates">
      <Row label="Check for updates automatically" description={texts.autoUpdateCheck}>
        <Switch form={form} name="auto_update_check" label="Check for updates automatically" />
      </Row>
      <Row label="Get beta updates">
        <Switch form={form} name="beta_channel" label="Get beta updates" />
      </Row>
      <div className="app-setting-buttons">
        <button type="button" className="btn btn-small" disabled={check.isPending || channelUnsaved} onClick={() => check.mutate()}>
          Check for app updates now
        </button>
        <button type="button" className="btn btn-small btn-quiet" onClick={() => useUpdateStore.getState().openWhatsNew('offer')}>
          What's new
        </button>
        {available && !installing && (
          <button type="button" className="btn btn-small btn-primary" disabled={channelUnsaved} onClick={() => openInstallConfirmation(rows)}>
            Install v{available.version} now
          </button>
        )}
      </div>
      <p className={line?.error ? 'small text-error' : 'small muted'} aria-live="polite" data-testid="update-check-line">
        {line?.text}
      </p>
    </SectionCard>
  );
}

function SettingsFormView({ loaded }: { loaded: AppSettingsDto }) {
  const client = useQueryClient();
  const form = useForm<SettingsForm>({ resolver: zodResolver(settingsSchema), defaultValues: formValues(loaded), mode: 'onSubmit', reValidateMode: 'onChange' });
  const [saved, setSaved] = useState(loaded);
  const errors = form.formState.errors;
  const changed = Object.keys(form.formState.dirtyFields).length;
  const dataFolder = useQuery(dataFolderQuery);
  const logsDir = useQuery(logsDirQuery);
  const revealData = useReveal('Could not open the data folder');
  const revealLogs = useReveal('Could not open the logs folder');
  const { theme, setTheme } = useTheme();
  const test = useMutation({
    mutationFn: () => unwrap(commands.notifyTest()),
    onSuccess: toastTestAnswer,
    onError: (error) => toast('destructive', messageOr(error, 'Test notification failed'), { fix: true }),
  });
  const save = useMutation({
    mutationFn: (settings: AppSettingsDto) => unwrap(commands.appsettingsSave(settings)),
    onSuccess: (answer) => {
      client.setQueryData(queryKeys.appSettings, answer);
      void client.invalidateQueries({ queryKey: queryKeys.backups });
      setSaved(answer);
      form.reset(formValues(answer));
      toast('success', 'Settings saved');
    },
    onError: (error) => toast('destructive', messageOr(error, 'Failed to save settings'), { fix: true }),
  });
  const submit = form.handleSubmit((values) => save.mutate(settingsToSave(values)));

  return (
    <form className="app-settings-groups" onSubmit={submit} noValidate data-testid="app-settings-form">
      <div className="app-settings-group">
        <SectionCard title="General">
          <Row label={texts.launchAtStartup} description={texts.launchAtStartupDescription}>
            <Switch form={form} name="launch_at_startup" label={texts.launchAtStartup} />
          </Row>
          <Row label="Auto-start servers on launch">
            <Switch form={form} name="auto_start_servers" label="Auto-start servers on launch" />
          </Row>
          <Row label="Server console window" description={texts.consoleWindow}>
            <Controller
              control={form.control}
              name="console_window_mode"
              render={({ field }) => (
                <ChoiceGroup
                  size="small"
                  label="Server console window"
                  value={field.value}
                  onChange={field.onChange}
                  options={[
                    { value: 'hidden', label: 'Hidden' },
                    { value: 'minimised', label: 'Start minimised' },
                    { value: 'normal', label: 'Start normally' },
                  ]}
                />
              )}
            />
          </Row>
          <Row label="Data folder" description="Where Hostwarden stores its own settings and local data.">
            {dataFolder.data && <CopyField value={dataFolder.data} mono />}
            <button type="button" className="btn btn-small" disabled={!dataFolder.data || revealData.isPending} onClick={() => dataFolder.data && revealData.mutate(dataFolder.data)}>
              Open
            </button>
          </Row>
        </SectionCard>
        <SectionCard title="Notifications">
          <Row label="Discord webhook URL" error={errors.discord_webhook_url?.message}>
            <TextInput className="input-wide" aria-label="Discord webhook URL" placeholder={webhookPlaceholder} {...form.register('discord_webhook_url')} />
          </Row>
          <Row label="Notifications enabled">
            <Switch form={form} name="notifications_enabled" label="Notifications enabled" />
          </Row>
          <div className="app-setting-buttons">
            <button type="button" className="btn btn-small" disabled={test.isPending} onClick={() => test.mutate()}>
              Send test
            </button>
          </div>
        </SectionCard>
        <UpdatesSection form={form} loaded={saved} />
      </div>
      <div className="app-settings-group">
        <SectionCard title="Appearance">
          <Row label="Theme" description="Light theme applies live. Same token names, light values.">
            <ChoiceGroup<Theme>
              size="small"
              label="Theme"
              value={theme ?? 'system'}
              onChange={(next) => next !== theme && setTheme(next)}
              options={[
                { value: 'dark', label: 'Dark' },
                { value: 'light', label: 'Light' },
                { value: 'system', label: 'System' },
              ]}
            />
          </Row>
        </SectionCard>
        <SectionCard title="Backups & maintenance">
          <Row label="Backup root" error={errors.backup_root?.message}>
            <Controller
              control={form.control}
              name="backup_root"
              render={({ field }) => (
                <PathField directory title="Choose a backup root" placeholder="Default location" value={field.value} onChange={(value) => form.setValue('backup_root', value, { shouldDirty: true, shouldValidate: true })} />
              )}
            />
          </Row>
          <Row label="Keep last" error={errors.keep_last?.message}>
            <NumberField form={form} name="keep_last" label="Keep last" />
          </Row>
          <Row label="Metrics retention (days)" error={errors.metrics_retention_days?.message}>
            <NumberField form={form} name="metrics_retention_days" label="Metrics retention (days)" />
          </Row>
          <Row label="Update check interval (minutes)" description="0 disables automatic update checks." error={errors.update_check_minutes?.message}>
            <NumberField form={form} name="update_check_minutes" label="Update check interval (minutes)" />
          </Row>
          <Row label={texts.autoFirewall}>
            <Switch form={form} name="auto_firewall" label={texts.autoFirewall} />
          </Row>
        </SectionCard>
        <SectionCard title="Privacy">
          <Row label="Send crash reports" description={texts.crashReports}>
            <Switch form={form} name="crash_reports" label="Send crash reports" />
          </Row>
          <Row label="Send anonymous usage analytics" description={texts.analytics}>
            <Switch form={form} name="analytics" label="Send anonymous usage analytics" />
          </Row>
        </SectionCard>
        <SectionCard title="About & help">
          {links.map((link) => (
            <Row key={link.label} label={link.label}>
              <ExternalLink className="btn btn-small" href={link.href} failure={(error) => messageOr(error, 'Could not open that link')}>
                <ExternalLinkIcon size={12} aria-hidden /> {link.button}
              </ExternalLink>
            </Row>
          ))}
          <Row label="Logs folder" description="Where Hostwarden writes its own diagnostics log.">
            <button type="button" className="btn btn-small" disabled={!logsDir.data || revealLogs.isPending} onClick={() => logsDir.data && revealLogs.mutate(logsDir.data)}>
              Open
            </button>
          </Row>
        </SectionCard>
      </div>
      {changed > 0 && (
        <div className="app-save-bar" data-testid="save-bar" ref={keepToastsAbove}>
          <span className="status-dot" style={{ background: 'var(--status-transition)', width: 8, height: 8 }} aria-hidden />
          <span>{unsavedText(changed)}</span>
          <span className="card-footer-gap" />
          <button type="button" className="btn btn-small btn-quiet" onClick={() => form.reset()}>
            Discard
          </button>
          <button type="submit" className="btn btn-small btn-primary" disabled={save.isPending}>
            Save
          </button>
        </div>
      )}
    </form>
  );
}

export function AppSettingsView() {
  const settings = useQuery(appSettingsQuery);
  // The form is built once from the first answer; a later refetch does not overwrite edits.
  const [first] = useState<{ value: AppSettingsDto | null }>({ value: null });
  if (settings.data && !first.value) first.value = settings.data;
  return (
    <div className="page app-settings" data-testid="appsettings-page">
      <PageHeader title="App settings" />
      {first.value ? (
        <SettingsFormView loaded={first.value} />
      ) : settings.isError ? (
        <p className="text-error">{messageOr(settings.error, 'Failed to load settings.')}</p>
      ) : (
        <p className="muted">Loading settings…</p>
      )}
    </div>
  );
}
