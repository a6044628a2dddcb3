// The instance's Discord toggles and webhook override; a save is followed by a test through the global channel.
import * as ToggleGroup from '@radix-ui/react-toggle-group';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { TextInput } from '../../components/controls';
import { SectionCard } from '../../components/layout';
import { queryKeys } from '../../lib/query-keys';
import { errorText } from '../../lib/result';
import { failureToast, toast } from '../../lib/toast';
import type { NotifyPrefsDto } from '../../lib/types.gen';
import { appSettingsQuery } from '../../lib/app-settings';
import { scheduleApi } from './api';
import { notifyRequest, notifyToggles, webhookPlaceholder, type NotifyKey } from './rules';
import { toastTestAnswer } from '../../lib/notify-test';

function selectedOf(prefs: NotifyPrefsDto): NotifyKey[] {
  return notifyToggles.filter(([key]) => prefs[key] === true).map(([key]) => key);
}

function Editor({ id, prefs }: { id: string; prefs: NotifyPrefsDto }) {
  const client = useQueryClient();
  const settings = useQuery(appSettingsQuery);
  const [override, setOverride] = useState(prefs.webhook_override ?? '');
  const [selected, setSelected] = useState<NotifyKey[]>(selectedOf(prefs));
  const [testing, setTesting] = useState(false);
  const save = useMutation({
    mutationFn: (request: NotifyPrefsDto) => scheduleApi.saveNotifyPrefs(id, request),
    onSuccess: async (answer) => {
      client.setQueryData(queryKeys.notifyPrefs(id), answer);
      toast('success', 'Discord preferences saved');
      setTesting(true);
      try {
        toastTestAnswer(await scheduleApi.notifyTest());
      } catch (error) {
        failureToast(error, 'Test notification failed');
      } finally {
        setTesting(false);
      }
    },
    onError: (error) => void failureToast(error, 'Failed to save Discord preferences'),
  });
  return (
    <>
      <div className="field">
        <label className="label" htmlFor="webhook-override">
          Webhook override
        </label>
        <TextInput
          id="webhook-override"
          className="input-wide"
          value={override}
          onChange={(e) => setOverride(e.target.value)}
          placeholder={webhookPlaceholder(settings.isError, settings.data?.discord_webhook_url)}
        />
      </div>
      <p className="muted small">Blank falls back to the global webhook configured in App settings.</p>
      <p className="muted small">“Save &amp; test” always sends through that global channel; there is no per-instance test call.</p>
      <span className="label">Notify for</span>
      <ToggleGroup.Root type="multiple" className="toggle-group toggle-pill" aria-label="Discord event notifications" value={selected} onValueChange={(next) => setSelected(next as NotifyKey[])}>
        {notifyToggles.map(([key, label]) => (
          <ToggleGroup.Item key={key} value={key} className="toggle-item">
            {label}
          </ToggleGroup.Item>
        ))}
      </ToggleGroup.Root>
      <button className="btn btn-primary" disabled={save.isPending || testing} onClick={() => save.mutate(notifyRequest(override, selected))}>
        Save &amp; test
      </button>
    </>
  );
}

export function DiscordCard({ id }: { id: string }) {
  const prefs = useQuery({ queryKey: queryKeys.notifyPrefs(id), queryFn: () => scheduleApi.notifyPrefs(id) });
  let body;
  if (prefs.isError)
    body = (
      <div className="alert alert-error" role="alert">
        <p>Couldn’t load Discord preferences. {errorText(prefs.error)}</p>
        <button className="btn btn-small" onClick={() => void prefs.refetch()}>
          Retry
        </button>
      </div>
    );
  else if (prefs.isPending) body = <p className="muted">Loading…</p>;
  // Keyed by the instance, so each one's editor starts afresh from what it has stored.
  else body = <Editor key={id} id={id} prefs={prefs.data} />;
  return (
    <SectionCard title="Discord notifications" description="Server events posted to a Discord channel.">
      {body}
    </SectionCard>
  );
}
