// Each instance's recent events (oldest first) and its latest metrics with a short RSS history: what only the live
// stream tells, so this store is its one owner; a view reads the entries of the instances it lists.
import { create } from 'zustand';
import type { UiEvent, UiEventKind } from '../lib/types.gen';
import { withoutKey } from './records';

export const maxEventsPerInstance = 500;
export const maxInstallProgress = 40;
export const rssHistoryLength = 60;

export type MetricsPayload = Extract<UiEventKind, { type: 'metrics' }>;
export type InstanceMetrics = { latest: MetricsPayload | null; rssHistory: number[] };

type EventStore = {
  byInstance: Record<string, UiEvent[]>;
  metricsByInstance: Record<string, InstanceMetrics>;
  append: (id: string, event: UiEvent) => void;
  remove: (id: string) => void;
};

/** The event list after appending `event`: at most 500 events, of which at most 40 install progress samples. */
export function appendBounded(list: readonly UiEvent[], event: UiEvent): UiEvent[] {
  const next = list.length >= maxEventsPerInstance ? list.slice(list.length - maxEventsPerInstance + 1) : list.slice();
  if (event.kind.type === 'install_progress') {
    let excess = next.filter((e) => e.kind.type === 'install_progress').length - (maxInstallProgress - 1);
    for (let i = 0; excess > 0 && i < next.length; ) {
      if (next[i].kind.type === 'install_progress') {
        next.splice(i, 1);
        excess--;
      } else i++;
    }
  }
  next.push(event);
  return next;
}

export const useEventStore = create<EventStore>((set) => ({
  byInstance: {},
  metricsByInstance: {},
  append: (id, event) =>
    set((s) => {
      if (event.kind.type === 'metrics') {
        const kind = event.kind;
        const previous = s.metricsByInstance[id] ?? { latest: null, rssHistory: [] };
        let rssHistory = previous.rssHistory;
        if (kind.rss_mb !== null && kind.rss_mb !== undefined) {
          rssHistory = [...rssHistory, kind.rss_mb];
          if (rssHistory.length > rssHistoryLength) rssHistory = rssHistory.slice(rssHistory.length - rssHistoryLength);
        }
        return { metricsByInstance: { ...s.metricsByInstance, [id]: { latest: kind, rssHistory } } };
      }
      return { byInstance: { ...s.byInstance, [id]: appendBounded(s.byInstance[id] ?? [], event) } };
    }),
  remove: (id) => set((s) => ({ byInstance: withoutKey(s.byInstance, id), metricsByInstance: withoutKey(s.metricsByInstance, id) })),
}));
