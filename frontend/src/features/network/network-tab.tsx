// How the server is reachable: its firewall rules, the opt-in UPnP mapping, and a check of this machine's ports.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { AlertTriangle, CheckCircle2, Circle, Copy } from 'lucide-react';
import { useState } from 'react';
import { copyToClipboard } from '../../components/copy-field';
import { PageHeader, SectionCard } from '../../components/layout';
import { queryKeys } from '../../lib/query-keys';
import { errorText, remedyOf } from '../../lib/result';
import { failureToast, toast } from '../../lib/toast';
import type { PortListenCheckDto, Spec } from '../../lib/types.gen';
import { networkApi } from './api';
import { checkRow, firewallRow, upnpRow, withoutCommand, type StatusRow } from './rules';

const toneStyle = { ok: 'var(--status-running)', warn: 'var(--status-transition)', muted: 'var(--muted-foreground)' };

function Row({ row }: { row: StatusRow }) {
  const Icon = row.tone === 'ok' ? CheckCircle2 : row.tone === 'warn' ? AlertTriangle : Circle;
  return (
    <p className="status-row" data-tone={row.tone} style={{ color: toneStyle[row.tone] }}>
      <Icon size={14} aria-hidden /> {row.text}
    </p>
  );
}

const copyCommand = (command: string) => copyToClipboard(command, 'Command copied', 'Could not copy automatically. Select and copy the command manually.');

function CommandBox({ command }: { command: string }) {
  return (
    <div className="command-box" data-testid="command-box">
      <code className="mono">{command}</code>
      <button className="icon-button" aria-label="Copy command" onClick={() => void copyCommand(command)}>
        <Copy size={13} aria-hidden />
      </button>
    </div>
  );
}

export function NetworkTab({ spec }: { spec: Spec }) {
  const id = spec.id;
  const client = useQueryClient();
  const firewall = useQuery({ queryKey: queryKeys.firewallStatus(id), queryFn: () => networkApi.firewallStatus(id) });
  const upnp = useQuery({ queryKey: queryKeys.upnpStatus(id), queryFn: () => networkApi.upnpStatus(id) });
  const [command, setCommand] = useState<string | null>(null);
  const [result, setResult] = useState<PortListenCheckDto | null>(null);
  const refresh = (queryKey: readonly unknown[]) => client.invalidateQueries({ queryKey });
  const useFirewallChange = (run: (id: string) => Promise<null>, done: string) =>
    useMutation({
      mutationFn: () => run(id),
      onMutate: () => setCommand(null),
      onSuccess: () => {
        toast('success', done);
        return refresh(queryKeys.firewallStatus(id));
      },
      onError: (error) => {
        // The command comes whole as a field of its own; the text beside it may have been shortened. The toast
        // shows the sentence and the command in its box, which scrolls within the window's height, and stays until
        // dismissed.
        const text = errorText(error);
        const hand = remedyOf(error);
        setCommand(hand);
        toast('destructive', hand ? withoutCommand(text) : text, { fix: true, ...(hand && { description: <CommandBox command={hand} /> }) });
      },
    });
  const apply = useFirewallChange(networkApi.firewallApply, 'Firewall rules applied');
  const remove = useFirewallChange(networkApi.firewallRemove, 'Firewall rules removed');
  const useUpnpChange = (run: (id: string) => Promise<null>, done: string) =>
    useMutation({
      mutationFn: () => run(id),
      onSuccess: () => {
        toast('success', done);
        return refresh(queryKeys.upnpStatus(id));
      },
      onError: (error) => {
        failureToast(error);
        // A failed unmap or rollback leaves a pending state of its own, which the status row shows.
        return refresh(queryKeys.upnpStatus(id));
      },
    });
  const map = useUpnpChange(networkApi.upnpMap, 'Ports mapped');
  const unmap = useUpnpChange(networkApi.upnpUnmap, 'Ports unmapped');
  const check = useMutation({
    mutationFn: () => networkApi.check(id),
    onMutate: () => setResult(null),
    onSuccess: setResult,
    onError: (error) => void failureToast(error),
  });
  const upnpStatus = upnpRow(upnp.data, upnp.isError, Date.now());
  const firewallBusy = apply.isPending || remove.isPending;
  return (
    <div className="network-tab" data-testid="network-tab">
      <PageHeader title="Network" description="Firewall rules, opt-in UPnP port mapping, and a local connection check." />
      <SectionCard title="Firewall">
        {firewall.isPending ? <div className="shimmer bar" /> : <Row row={firewallRow(firewall.data, firewall.isError, spec.ports)} />}
        {command && <CommandBox command={command} />}
        <div className="row-actions left">
          <button className="btn btn-small" disabled={firewallBusy} onClick={() => apply.mutate()}>
            Apply
          </button>
          <button className="btn btn-small" disabled={firewallBusy} onClick={() => remove.mutate()}>
            Remove
          </button>
        </div>
      </SectionCard>
      <SectionCard title="UPnP port mapping">
        <p className="muted small">Router support varies; not every router accepts UPnP mappings.</p>
        {upnp.isPending ? <div className="shimmer bar" /> : <Row row={upnpStatus} />}
        <div className="row-actions left">
          <button className="btn btn-small" disabled={map.isPending} onClick={() => map.mutate()}>
            Map ports
          </button>
          <button className="btn btn-small" disabled={unmap.isPending} onClick={() => unmap.mutate()}>
            Unmap
          </button>
        </div>
      </SectionCard>
      <SectionCard title="Connection check" description="Checks this machine only. It cannot confirm reachability from the internet.">
        {check.isPending ? <div className="shimmer bar" /> : <Row row={checkRow(result, upnpStatus.tone, Boolean(upnp.data?.pending))} />}
        <div className="row-actions left">
          <button className="btn btn-small" disabled={check.isPending} onClick={() => check.mutate()}>
            {check.isPending ? 'Checking…' : 'Run check'}
          </button>
        </div>
      </SectionCard>
    </div>
  );
}
