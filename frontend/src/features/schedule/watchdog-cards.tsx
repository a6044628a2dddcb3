// The memory watchdog and the automatic update policy: each card starts from the stored value and is reset
// whenever the instances list brings a different one.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ChoiceGroup, TextInput, Toggle } from '../../components/controls';
import { SectionCard } from '../../components/layout';
import { invalidateInstances } from '../../lib/query-client';
import { failureToast, toast } from '../../lib/toast';
import type { UpdatePolicyDto } from '../../lib/types.gen';
import { scheduleApi } from './api';
import { announceDefault, memoryBar, rssDefault, rssMin, rssSliderMax, rssStep, thresholdText, validateLeadTime, validateThreshold } from './rules';

export function MemoryCard({ id, stored, rssMb, running }: { id: string; stored: number | null; rssMb: number | null; running: boolean }) {
  const client = useQueryClient();
  const [on, setOn] = useState(stored !== null);
  const [value, setValue] = useState(String(stored ?? rssDefault));
  useEffect(() => {
    setOn(stored !== null);
    setValue(String(stored ?? rssDefault));
  }, [stored]);
  const save = useMutation({
    mutationFn: (mb: number | null) => scheduleApi.setRssThreshold(id, mb),
    onSuccess: (_, mb) => {
      toast('success', mb === null ? 'Auto-restart disabled' : 'Auto-restart threshold saved');
      return invalidateInstances(client);
    },
    onError: (error, mb) => {
      // A refused switch-off leaves the watchdog on, so the switch goes back to what is stored.
      if (mb === null) setOn(stored !== null);
      failureToast(error, mb === null ? 'Failed to clear threshold' : 'Failed to save threshold');
    },
  });
  const problem = on ? validateThreshold(value) : null;
  const toggle = (next: boolean) => {
    setOn(next);
    if (!next) save.mutate(null);
  };
  const bar = stored !== null && running && rssMb !== null ? memoryBar(rssMb, stored) : null;
  return (
    <SectionCard title="Auto-restart on memory">
      <div className="row">
        <Toggle checked={on} onChange={toggle} label="Auto-restart at a memory threshold" disabled={save.isPending} />
        <span>Auto-restart at a memory threshold</span>
      </div>
      {on && (
        <div className="field">
          <div className="row">
            <span className="muted">Restart threshold</span>
            <strong data-testid="rss-readout">{/^\d+$/.test(value) ? thresholdText(Number(value)) : value}</strong>
          </div>
          <input
            type="range"
            className="slider"
            aria-label="Auto-restart memory threshold"
            min={rssMin}
            max={rssSliderMax}
            step={rssStep}
            value={Number(value) || rssMin}
            onChange={(e) => setValue(e.target.value)}
          />
          {problem && <p className="field-error">{problem}</p>}
          <button className="btn btn-primary" disabled={problem !== null || save.isPending} onClick={() => save.mutate(Number(value))}>
            Save
          </button>
        </div>
      )}
      {bar && stored !== null && rssMb !== null && (
        <div className="usage" data-testid="rss-usage">
          <span className="muted">
            Current memory {Math.round(rssMb)} / {stored} MB
          </span>
          <div className="bar">
            <div className={bar.warn ? 'bar-fill bar-warn' : 'bar-fill'} style={{ width: `${bar.percent}%` }} />
          </div>
        </div>
      )}
      <p className="muted small">Restarts the server automatically if memory exceeds this. Idle memory floor is ~941 MB, so set 4096 MB or higher to avoid false triggers.</p>
    </SectionCard>
  );
}

type Mode = 'manual' | 'auto';

export function UpdatePolicyCard({ id, stored }: { id: string; stored: UpdatePolicyDto | undefined }) {
  const client = useQueryClient();
  const storedMode: Mode = stored?.auto ? 'auto' : 'manual';
  const storedLead = stored ? String(stored.announce_secs) : announceDefault;
  const [mode, setMode] = useState<Mode>(storedMode);
  const [lead, setLead] = useState(storedLead);
  useEffect(() => {
    setMode(storedMode);
    setLead(storedLead);
  }, [storedMode, storedLead]);
  const save = useMutation({
    mutationFn: (policy: UpdatePolicyDto) => scheduleApi.setUpdatePolicy(id, policy),
    onSuccess: () => {
      toast('success', 'Automatic update policy saved');
      return invalidateInstances(client);
    },
    onError: (error) => void failureToast(error, 'Failed to save policy'),
  });
  const problem = validateLeadTime(lead);
  return (
    <SectionCard title="Automatic updates">
      <div className="row">
        <span>When a patch is detected</span>
        <ChoiceGroup<Mode>
          label="Automatic update policy"
          value={mode}
          onChange={setMode}
          options={[
            { value: 'manual', label: 'Manual' },
            { value: 'auto', label: 'Immediately' },
          ]}
        />
      </div>
      {mode === 'auto' && (
        <div className="row">
          <span>Announce</span>
          <TextInput className="input-narrow" inputMode="numeric" aria-label="Announce seconds" value={lead} onChange={(e) => setLead(e.target.value)} />
          <span>seconds before an auto-update restarts the server</span>
        </div>
      )}
      {problem && <p className="field-error">{problem}</p>}
      <p className="muted small">
        {mode === 'auto'
          ? 'A detected patch is applied automatically at the update watch’s next tick.'
          : 'Manual is the default: on patch day, nothing updates until you dispatch it yourself or a scheduled "Update" task below does.'}
      </p>
      <button className="btn btn-primary" disabled={problem !== null || save.isPending} onClick={() => save.mutate({ auto: mode === 'auto', announce_secs: Number(lead.trim()) })}>
        Save
      </button>
    </SectionCard>
  );
}
