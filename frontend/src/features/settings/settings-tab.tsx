// The instance's settings file edited against the catalog: only modified keys are sent, through a review.
import { counted } from '../../lib/format';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { TextInput } from '../../components/controls';
import { EmptyState } from '../../components/layout';
import { keepToastsAbove } from '../../components/toaster';
import { invalidateInstances } from '../../lib/query-client';
import { queryKeys } from '../../lib/query-keys';
import { errorText, refusedSettingOf } from '../../lib/result';
import { failureToast, toast } from '../../lib/toast';
import type { CatalogEntryRow, SettingsView, State } from '../../lib/types.gen';
import { useCatalogDriftStore } from '../../stores/catalog-drift';
import { usePlayers } from '../../instances/players';
import { settingsApi } from './api';
import { useSettingsCatalog, useSettingsDetail } from './queries';
import { ReviewDialog } from './review-dialog';
import { changeList, grouped, loadedValues, mapViolations, validate } from './rules';
import { SettingRow } from './setting-row';
import { WorldOptionBanner } from './world-option-banner';

export const savedOnRestartText = 'Saved. Applies on next restart.';
export const notRestartedText = "Server wasn't running, so there was nothing to restart.";
export const blockedText = 'Save blocked. Fix the highlighted field(s) and try again.';

function DriftBanner({ id }: { id: string }) {
  const drift = useCatalogDriftStore((s) => s.byInstance[id]);
  const dismissed = useCatalogDriftStore((s) => s.dismissed[id]);
  if (!drift || dismissed || (drift.new_keys.length === 0 && drift.removed_keys.length === 0 && drift.changed_defaults <= 0)) return null;
  return (
    <div className="alert alert-warn" role="alert" data-testid="drift-banner">
      <strong>Settings catalog drift detected</strong>
      {drift.new_keys.length > 0 && <p>New keys: {drift.new_keys.join(', ')}</p>}
      {drift.removed_keys.length > 0 && <p>Removed keys: {drift.removed_keys.join(', ')}</p>}
      {drift.changed_defaults > 0 && <p>{drift.changed_defaults} default value(s) changed.</p>}
      <button className="btn btn-small" onClick={() => useCatalogDriftStore.getState().dismiss(id)}>
        Dismiss
      </button>
    </div>
  );
}

function Editor({ id, state, catalog, view, onDirty }: { id: string; state: State; catalog: CatalogEntryRow[]; view: SettingsView; onDirty: (dirty: boolean) => void }) {
  const client = useQueryClient();
  const running = state.state === 'running';
  const loaded = useMemo(() => loadedValues(catalog, view), [catalog, view]);
  const [current, setCurrent] = useState(loaded);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [search, setSearch] = useState('');
  const [reviewOpen, setReviewOpen] = useState(false);
  const [restartBanner, setRestartBanner] = useState(false);
  const players = usePlayers(id, running);
  useEffect(() => {
    setCurrent(loaded);
  }, [loaded]);
  const byKey = useMemo(() => new Map(catalog.map((entry) => [entry.key, entry])), [catalog]);
  const changes = changeList(loaded, current);
  const modified = changes.length;
  useEffect(() => {
    onDirty(modified > 0);
  }, [modified, onDirty]);

  const edit = (key: string, value: string) => {
    setCurrent((values) => ({ ...values, [key]: value }));
    setErrors((all) => {
      const next = { ...all };
      const advice = validate(byKey.get(key), value);
      if (advice) next[key] = advice;
      else delete next[key];
      return next;
    });
  };

  const save = useMutation({ mutationFn: () => settingsApi.save(id, changes) });
  const restart = useMutation({ mutationFn: () => settingsApi.restart(id) });

  const apply = async (thenRestart: boolean) => {
    setErrors({});
    const sent = changes;
    let ok = false;
    try {
      const result = await save.mutateAsync();
      setReviewOpen(false);
      if (result.applied) {
        if (result.applies_on_restart) {
          setRestartBanner(true);
          toast('success', savedOnRestartText);
        } else toast('success', 'Settings saved');
        if (result.violations.length > 0) toast('warning', result.violations.join(' · '));
        await client.invalidateQueries({ queryKey: queryKeys.settingsDetail(id) });
        void invalidateInstances(client);
        ok = true;
      } else {
        const { fields, general } = mapViolations(result, sent.map((change) => change.key));
        setErrors(fields);
        if (general.length > 0) toast('destructive', general.join(' · '));
        else if (Object.keys(fields).length > 0) toast('destructive', blockedText);
      }
    } catch (error) {
      setReviewOpen(false);
      // A refusal of one sent value stays on its field until that value changes; the toast only points there.
      const refused = refusedSettingOf(error);
      if (refused !== null && sent.some((change) => change.key === refused)) {
        setErrors({ [refused]: errorText(error) });
        toast('destructive', blockedText);
      } else failureToast(error, 'Failed to save settings');
    }
    if (!ok || !thenRestart) return;
    try {
      const restarted = await restart.mutateAsync();
      if (restarted) toast('success', 'Restarting…');
      else toast('info', notRestartedText);
    } catch (error) {
      failureToast(error, 'Failed to restart');
    }
  };

  // The box keeps what is typed; the match is case-blind.
  const groups = grouped(catalog, search.toLowerCase());
  const anyUnverified = groups.some(([, entries]) => entries.some((entry) => !entry.verified));
  const unknown = view.entries.filter((entry) => !entry.known);
  return (
    <div className="settings-tab" data-testid="settings-tab">
      <WorldOptionBanner id={id} stopped={state.state === 'stopped'} />
      <DriftBanner id={id} />
      {restartBanner && <div className="alert alert-info">{savedOnRestartText}</div>}
      <div className="settings-search">
        <TextInput placeholder="Search settings…" aria-label="Search settings" value={search} onChange={(e) => setSearch(e.target.value)} />
        {modified > 0 && <span className="chip">{modified} modified</span>}
      </div>
      {anyUnverified && (
        <p className="muted small" id="unverified-note" data-testid="unverified-note">
          {unverifiedNote}
        </p>
      )}
      {groups.length === 0 ? (
        <EmptyState title="No matches" description={`Nothing matches “${search}”. Setting keys are one word.`} />
      ) : (
        groups.map(([group, entries]) => (
          <section key={group} className="card server-settings-group">
            <h2 className="tile-label">{group}</h2>
            {entries.map((entry) => (
              <SettingRow key={entry.key} entry={entry} value={current[entry.key] ?? ''} loaded={loaded[entry.key] ?? ''} error={errors[entry.key]} onChange={(value) => edit(entry.key, value)} />
            ))}
          </section>
        ))
      )}
      {unknown.length > 0 && (
        <details className="card server-settings-group">
          <summary>
            Unrecognized settings (kept as-is) <span className="badge">{unknown.length}</span>
          </summary>
          {unknown.map((entry) => (
            <div key={entry.key} className="server-setting-row">
              <div className="server-setting-label">
                {current[entry.key] !== loaded[entry.key] && <span className="modified-dot" role="img" aria-label="modified" />}
                {entry.key}
              </div>
              <TextInput aria-label={entry.key} value={current[entry.key] ?? ''} onChange={(e) => setCurrent((values) => ({ ...values, [entry.key]: e.target.value }))} />
            </div>
          ))}
        </details>
      )}
      {modified > 0 && (
        <div className="server-settings-save-bar" ref={keepToastsAbove}>
          <span>{counted(modified, 'unsaved change')}</span>
          <button
            className="btn"
            onClick={() => {
              setCurrent(loaded);
              setErrors({});
            }}
          >
            Discard
          </button>
          <button className="btn btn-primary" onClick={() => setReviewOpen(true)}>
            Review & apply
          </button>
        </div>
      )}
      <ReviewDialog
        open={reviewOpen}
        onOpenChange={setReviewOpen}
        changes={changes}
        loaded={loaded}
        running={running}
        players={{ count: players.data?.length, failed: players.isError, retry: () => void players.refetch() }}
        saving={save.isPending}
        restarting={restart.isPending}
        onApply={(thenRestart) => void apply(thenRestart)}
      />
    </div>
  );
}

/** What the "unverified" badge means, said once above the groups (its tooltip reaches no keyboard or screen reader). */
export const unverifiedNote = 'Settings marked “unverified” are not yet confirmed against a live server.';

export function SettingsTab({ id, state, onDirty }: { id: string; state: State; onDirty: (dirty: boolean) => void }) {
  const catalog = useSettingsCatalog();
  const view = useSettingsDetail(id);
  useEffect(
    () => () => {
      onDirty(false);
    },
    [onDirty],
  );
  if (catalog.isError || view.isError)
    return (
      <div className="alert alert-error" role="alert">
        <strong>Failed to load settings</strong>
        <p>{(catalog.isError && errorText(catalog.error)) || (view.isError && errorText(view.error)) || 'Failed to load settings.'}</p>
        <button
          className="btn btn-small"
          onClick={() => {
            void catalog.refetch();
            void view.refetch();
          }}
        >
          Retry
        </button>
      </div>
    );
  if (catalog.isPending || view.isPending) return <p className="muted">Loading settings…</p>;
  return <Editor id={id} state={state} catalog={catalog.data} view={view.data} onDirty={onDirty} />;
}
